// `promtool check metrics` on a scrape's text: what Prometheus's own linter
// says of names, types, units and help.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace orv::test {

// Result of one check: clean holds only when promtool exits with status 0 and prints nothing, and
// output gathers its stdout and stderr together.
struct PromtoolResult {
    bool clean = false;
    std::string output;
};

inline PromtoolResult PromtoolCheck(const std::string& text)
{
    // mkstemp overwrites the trailing X's in place, so the template must be a writable array; the
    // resulting name then serves the write, the shell command and the removal.
    char name[] = "/tmp/orvanta-metrics-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return {false, "cannot make a temporary file"};
    close(fd);
    // The temporary ofstream is destroyed at the end of this statement, which flushes the text to
    // disk before promtool reads it.
    std::ofstream(name, std::ios::binary) << text;
    PromtoolResult r;
    const std::string command = std::string("promtool check metrics < ") + name + " 2>&1";
    if (std::FILE* p = popen(command.c_str(), "r")) {
        std::array<char, 4096> buf;
        std::size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
            r.output.append(buf.data(), n);
        const int status = pclose(p);
        // A zero exit that still prints lint counts as not clean.
        r.clean = status == 0 && r.output.empty();
        if (status != 0 && r.output.empty())
            r.output = "promtool failed (is Debian's prometheus package installed? make test-deps)";
    }
    std::filesystem::remove(name);
    return r;
}

} // namespace orv::test
