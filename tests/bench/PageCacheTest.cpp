#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "PageCache.h"
#include "Process.h"

namespace orv::bench {
namespace {

// Just written, the pages are dirty: they cannot be dropped before they are
// on the device, so dropping must write them first, even while a writer
// still holds the file open (as the relay holds its broadcast).
TEST(PageCache, DropsFreshlyWrittenFilesAWriterKeepsOpen)
{
    TempDir dir;
    const std::string path = dir.path() + "/broadcast.ovr";
    const int writer = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(writer, 0);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(::write(writer, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    WriteFile(dir.path() + "/empty", "");
    ::mkdir((dir.path() + "/below").c_str(), 0755);
    WriteFile(dir.path() + "/below/ignored", block);

    const Residency written = FolderResidency(dir.path());
    ASSERT_TRUE(written.known);
    EXPECT_EQ(written.files, 2u);
    EXPECT_EQ(written.bytes, 4u << 20);
    EXPECT_GT(written.fraction(), 0.9);

    std::string error;
    ASSERT_TRUE(DropFromPageCache(dir.path(), error)) << error;
    const Residency dropped = FolderResidency(dir.path());
    EXPECT_EQ(dropped.bytes, 4u << 20);
    EXPECT_LT(dropped.fraction(), 0.05);
    ::close(writer);
}

TEST(PageCache, AFolderThatIsNotThereIsAnError)
{
    std::string error;
    EXPECT_FALSE(DropFromPageCache("/nonexistent/orvanta-bench", error));
    EXPECT_NE(error.find("/nonexistent/orvanta-bench"), std::string::npos);
    EXPECT_FALSE(FolderResidency("/nonexistent/orvanta-bench").known);
}

} // namespace
} // namespace orv::bench
