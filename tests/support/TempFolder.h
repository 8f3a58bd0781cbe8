// A new, empty folder under the system's temporary folder, on any platform
// (mkdtemp is POSIX's); empty when none could be made.
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace orv::test {

inline std::filesystem::path MakeTempFolder(const std::string& prefix)
{
    std::random_device random;
    std::error_code ec;
    const auto base = std::filesystem::temp_directory_path(ec);
    for (int tries = 0; !ec && tries < 100; ++tries) {
        const auto tried = base / (prefix + "-" + std::to_string(random()));
        if (std::filesystem::create_directory(tried, ec))
            return tried;
    }
    return {};
}

} // namespace orv::test
