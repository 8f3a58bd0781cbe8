// The frame store on real files in a temporary folder: what survives a reopen,
// what a scan mends, the cache's bound, hostile ids, pruning and disk faults.
#include "FrameStore.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace orv::server;
namespace fs = std::filesystem;

namespace {

// Milliseconds in a day (24 × 60 × 60 × 1000), used to place broadcast ends whole days apart for
// pruning by age.
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kStart = 1'780'000'000'000; // a wall-clock start, ms

// A frame message as the relay keeps it: arbitrary bytes, some of which look
// like a record's start, ending with "EOL".
StoredBytes message(std::int32_t n, std::size_t size, char salt = 'a') {
    std::string s(size, '\0');
    // The seed depends only on n and salt. Calling message again with the same arguments rebuilds
    // the exact bytes, which is how the tests get the expected content without keeping copies.
    std::uint32_t x = static_cast<std::uint32_t>(n) * 2654435761u + static_cast<unsigned char>(salt);
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        // Each step of the generator gives its top byte as the next character, so zero bytes and
        // other arbitrary values appear in the payload.
        c = static_cast<char>(x >> 24);
    }
    // Only messages of 16 bytes or more get the marker. With size 17 it covers bytes 8 to 11.
    if (size >= 16)
        s.replace(size / 2, 4, "OVR1");
    // A 3-byte message is exactly "EOL", and a 1-byte message gets neither replacement, so the
    // tiny sizes test the store without either pattern.
    if (size >= 3)
        s.replace(size - 3, 3, "EOL");
    return std::make_shared<const std::string>(std::move(s));
}

// Reads the whole file in binary mode so the bytes match the file exactly, with no newline
// translation.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Truncates before writing, so writing a shorter string cuts the file down to it. This is how the
// tests tear or corrupt a stored file.
void spit(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// [A-Za-z0-9_-]{1,64}, then ".<digits>" or nothing, then ".ovs".
bool plainName(std::string name) {
    if (name.size() < 5 || name.substr(name.size() - 4) != ".ovs")
        return false;
    name.resize(name.size() - 4);
    if (auto dot = name.rfind('.'); dot != std::string::npos) {
        if (dot + 1 == name.size() || name.find_first_not_of("0123456789", dot + 1) != std::string::npos)
            return false;
        name.resize(dot);
    }
    return !name.empty() && name.size() <= 64 &&
           name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
               std::string::npos;
}

// True when any line contains word as a substring, so notes and errors are matched on a key phrase
// rather than their full wording.
bool mentions(const std::vector<std::string>& lines, const std::string& word) {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(word) != std::string::npos; });
}

// Each test gets a fresh temporary root. The store's folder is root_/data, which does not exist
// until a store or the test makes it.
class FrameStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = orv::test::MakeTempFolder("framestore");
        ASSERT_FALSE(root_.empty());
        dir_ = root_ / "data";
    }
    void TearDown() override {
        std::error_code ec;
        // Owner permissions are put back before removal because one fault test strips write
        // permission from the data folder, and remove_all could not empty it otherwise. Errors are
        // swallowed so cleanup never fails a test.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }

    // The default in-memory cache is 256 MiB. Tests pass 0 to make every read come from the file,
    // or a small bound to test eviction.
    std::unique_ptr<FrameStore> open(std::size_t cacheBytes = std::size_t{256} << 20) {
        return std::make_unique<FrameStore>(FrameStore::Options{dir_, cacheBytes});
    }

    // Returns the single broadcast file, skipping the ".lock" entry the store keeps beside the
    // broadcasts. It fails the test if there is not exactly one.
    fs::path onlyFile() const {
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename() != ".lock")
                files.push_back(e.path());
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? fs::path{} : files.front();
    }

    fs::path root_;
    fs::path dir_;
};

// Frame sizes include 1, 3 and 70,000 bytes. After a close and reopen, every frame must read back
// identical, and frame 0, frame 8 and an unknown id must read as absent.
TEST_F(FrameStoreTest, FramesReadBackByteForByteAcrossAReopen) {
    const std::vector<std::size_t> sizes = {3, 17, 1, 4096, 70'000, 250, 3};
    std::vector<StoredBytes> sent;
    {
        auto store = open();
        ASSERT_TRUE(store->usable()) << store->error();
        ASSERT_TRUE(store->begin("cam-token", "Camera One", kStart));
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            sent.push_back(message(static_cast<std::int32_t>(i + 1), sizes[i]));
            ASSERT_TRUE(store->append("cam-token", static_cast<std::int32_t>(i + 1), sent.back()));
            // Syncs are interleaved with appends at times 0, 400 … 2400. All that is required is
            // that the data still reads back after the reopen.
            store->sync(static_cast<std::int64_t>(i) * 400);
        }
        ASSERT_TRUE(store->begin("relay-2", "Camera Two", kStart + 5));
        ASSERT_TRUE(store->append("relay-2", 1, message(1, 100, 'z')));
        EXPECT_TRUE(store->end("cam-token", FrameStore::End::Terminated, kStart + 60'000));
        EXPECT_TRUE(store->end("relay-2", FrameStore::End::Done, kStart + 70'000));
        // Ending a broadcast stops it persisting, even though its frames stay readable.
        EXPECT_FALSE(store->persisting("cam-token"));
        EXPECT_TRUE(store->takeErrors().empty());
    }
    auto store = open();
    // A store closed normally leaves nothing for the next open's scan to mend, so no notes are
    // expected.
    EXPECT_TRUE(store->notes().empty()) << store->notes().front();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        auto got = store->read("cam-token", static_cast<std::int32_t>(i + 1));
        ASSERT_TRUE(got) << "frame " << i + 1;
        EXPECT_EQ(*got, *sent[i]) << "frame " << i + 1;
    }
    EXPECT_FALSE(store->read("cam-token", 0));
    EXPECT_FALSE(store->read("cam-token", static_cast<std::int32_t>(sizes.size() + 1)));
    EXPECT_FALSE(store->read("nobody", 1));
    EXPECT_EQ(*store->read("relay-2", 1), *message(1, 100, 'z'));

    const auto list = store->finished();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "cam-token");
    EXPECT_EQ(list[0].cameraName, "Camera One");
    EXPECT_EQ(list[0].startMs, kStart);
    EXPECT_EQ(list[0].end, FrameStore::End::Terminated);
    EXPECT_EQ(list[0].endMs, kStart + 60'000);
    EXPECT_EQ(list[0].frames, sizes.size());
    // The byte count reported for a finished broadcast equals the size of its file on disk.
    EXPECT_EQ(list[0].bytes, fs::file_size(list[0].file));
    EXPECT_EQ(list[1].id, "relay-2");
    EXPECT_EQ(list[1].end, FrameStore::End::Done);
}

// The first block ends with no end() call, which the files cannot tell apart from a crash. The
// reopened store lists it as End::None, does not report it as finished, and does not persist it
// until begin is called again.
TEST_F(FrameStoreTest, AnUnfinishedBroadcastIsResumedAfterARestartAndAnEndedOneIsNotRestarted) {
    {
        auto store = open();
        ASSERT_TRUE(store->begin("live", "Cam", kStart));
        for (int n = 1; n <= 5; ++n)
            ASSERT_TRUE(store->append("live", n, message(n, 300)));
    } // killed mid-match, as far as the files know
    {
        auto store = open();
        ASSERT_EQ(store->list().size(), 1u);
        EXPECT_EQ(store->list()[0].end, FrameStore::End::None);
        EXPECT_TRUE(store->finished().empty());
        EXPECT_FALSE(store->persisting("live"));
        // A later start time on resume does not replace the recorded one; the final reopen still
        // reports kStart.
        ASSERT_TRUE(store->begin("live", "Cam", kStart + 999));
        ASSERT_TRUE(store->append("live", 6, message(6, 300)));
        EXPECT_TRUE(store->end("live", FrameStore::End::Done, kStart + 10'000));
        EXPECT_FALSE(store->begin("live", "Cam", kStart + 20'000));
        EXPECT_FALSE(store->append("live", 7, message(7, 300)));
        // Once the broadcast has ended, both the second begin and the append are refused, yet only
        // one error is reported.
        EXPECT_EQ(store->takeErrors().size(), 1u);
    }
    auto store = open();
    ASSERT_EQ(store->finished().size(), 1u);
    EXPECT_EQ(store->finished()[0].startMs, kStart);
    EXPECT_EQ(store->finished()[0].frames, 6u);
    for (int n = 1; n <= 6; ++n)
        EXPECT_EQ(*store->read("live", n), *message(n, 300)) << n;
    EXPECT_TRUE(store->notes().empty());
}

// A broadcast found unfinished by the opening scan can be ended directly, without a begin first,
// and the end time is kept across a reopen.
TEST_F(FrameStoreTest, ScanFoundUnfinishedBroadcastCanBeEndedAsTerminated) {
    {
        auto store = open();
        ASSERT_TRUE(store->begin("lost", "Cam", kStart));
        ASSERT_TRUE(store->append("lost", 1, message(1, 50)));
    }
    {
        auto store = open();
        EXPECT_TRUE(store->end("lost", FrameStore::End::Terminated, kStart + 5));
    }
    auto store = open();
    ASSERT_EQ(store->finished().size(), 1u);
    EXPECT_EQ(store->finished()[0].end, FrameStore::End::Terminated);
    EXPECT_EQ(store->finished()[0].endMs, kStart + 5);
}

// The last record (a frame, or the "ended" record) cut at every length, and a
// bad checksum in it: cut back to the frames before, and appends go on cleanly.
TEST_F(FrameStoreTest, ATornLastRecordIsCutBackAtEveryCutPoint) {
    struct Case {
        const char* name;
        bool endRecordLast;
    };
    // One case tears a frame record, and the other tears the "ended" record that follows frame 4.
    for (const Case c : {Case{"frame last", false}, Case{"ended last", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        // The file size just before the last record is written. Whatever lies beyond it in the
        // file is that record.
        std::uint64_t before = 0;
        {
            auto store = open();
            ASSERT_TRUE(store->begin("b", "Cam", kStart));
            for (int n = 1; n <= 3; ++n)
                ASSERT_TRUE(store->append("b", n, message(n, 40)));
            if (c.endRecordLast) {
                ASSERT_TRUE(store->append("b", 4, message(4, 40)));
                before = store->info("b")->bytes;
                ASSERT_TRUE(store->end("b", FrameStore::End::Done, kStart + 1));
            } else {
                before = store->info("b")->bytes;
                ASSERT_TRUE(store->append("b", 4, message(4, 40)));
            }
        }
        const fs::path file = onlyFile();
        const std::string whole = slurp(file);
        // The length of the last record, derived from the whole file size minus the size before it
        // was written.
        const std::size_t lastRecord = whole.size() - before;
        const int kept = c.endRecordLast ? 4 : 3;

        // Cut lengths 1 .. lastRecord - 1 leave part of it; lastRecord + 0 with
        // its final byte flipped is a whole record with a bad checksum.
        for (std::size_t keep = 1; keep <= lastRecord; ++keep) {
            SCOPED_TRACE("kept " + std::to_string(keep) + " of " + std::to_string(lastRecord) + " bytes");
            std::string bytes = whole.substr(0, before + keep);
            // At full length, one flipped bit in the final byte keeps the record whole but breaks
            // its checksum.
            if (keep == lastRecord)
                bytes.back() ^= 0x20;
            spit(file, bytes);
            {
                auto store = open();
                ASSERT_EQ(store->notes().size(), 1u);
                EXPECT_TRUE(mentions(store->notes(), "torn")) << store->notes()[0];
                // The opening scan truncates the file back to the end of the last good record.
                EXPECT_EQ(fs::file_size(file), before);
                EXPECT_TRUE(store->missing("b").empty());
                for (int n = 1; n <= kept; ++n)
                    ASSERT_TRUE(store->read("b", n)) << n;
                // Frame 4 survives only in the case where the torn record was the "ended" one.
                // Either way the broadcast reads as unfinished afterwards.
                EXPECT_EQ(store->read("b", 4) != nullptr, c.endRecordLast);
                EXPECT_EQ(store->info("b")->end, FrameStore::End::None);
                // A resume and a new frame after the cut must read back cleanly on the next open,
                // with no further notes.
                ASSERT_TRUE(store->begin("b", "Cam", kStart));
                ASSERT_TRUE(store->append("b", 5, message(5, 40)));
            }
            auto store = open();
            EXPECT_TRUE(store->notes().empty());
            for (int n = 1; n <= kept; ++n)
                EXPECT_EQ(*store->read("b", n), *message(n, 40));
            EXPECT_EQ(*store->read("b", 5), *message(5, 40));
        }
    }
}

// One corrupted byte in a record with good records after it, wherever in the
// record it falls: skipped, its frame reported missing, the rest intact.
TEST_F(FrameStoreTest, ACorruptedMiddleRecordIsSkippedAndItsFrameReportedMissing) {
    // The offsets are chosen to land inside the part of the record each case names. The last case
    // corrupts frame 6 while an "ended" record still follows it.
    struct Case {
        const char* where;
        std::int32_t frame;  // whose record is hit
        std::size_t offset;  // into that record
        bool endAfter;       // an "ended" record follows the last frame
    };
    const Case cases[] = {
        {"magic", 3, 1, false},
        {"length", 3, 5, false},
        {"checksum", 3, 9, false},
        {"frame number", 3, 14, false},
        {"payload", 3, 60, false},
        {"last frame's payload, end record after", 6, 60, true},
    };
    constexpr std::size_t kSize = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        fs::remove_all(dir_);
        std::vector<std::uint64_t> offsets;
        {
            auto store = open();
            ASSERT_TRUE(store->begin("m", "Cam", kStart));
            for (int n = 1; n <= 6; ++n) {
                // Each record's start offset is the broadcast's size just before that frame is
                // appended.
                offsets.push_back(store->info("m")->bytes);
                ASSERT_TRUE(store->append("m", n, message(n, kSize)));
            }
            if (c.endAfter) {
                ASSERT_TRUE(store->end("m", FrameStore::End::Done, kStart + 1));
            }
        }
        const fs::path file = onlyFile();
        std::string bytes = slurp(file);
        // XOR with a nonzero mask always changes the byte, whatever it held.
        bytes[offsets[static_cast<std::size_t>(c.frame) - 1] + c.offset] ^= 0x5a;
        spit(file, bytes);
        {
            auto store = open();
            EXPECT_TRUE(mentions(store->notes(), "skipped a bad record"));
            EXPECT_FALSE(mentions(store->notes(), "torn"));
            // Only the hit frame is reported missing. The records after it are found again and
            // read back intact.
            EXPECT_EQ(store->missing("m"), std::vector<std::int32_t>{c.frame});
            for (int n = 1; n <= 6; ++n) {
                auto got = store->read("m", n);
                if (n == c.frame)
                    EXPECT_FALSE(got);
                else
                    ASSERT_TRUE(got && *got == *message(n, kSize)) << n;
            }
            // When the corrupted record is followed by an "ended" record, the broadcast still
            // reads as Done.
            EXPECT_EQ(store->info("m")->end, c.endAfter ? FrameStore::End::Done : FrameStore::End::None);
            if (!c.endAfter) {
                // Sent again by the camera: no longer missing.
                ASSERT_TRUE(store->begin("m", "Cam", kStart));
                // The resent frame uses salt 'b' so its content differs from the lost copy and the
                // read below can tell which one it got.
                ASSERT_TRUE(store->append("m", c.frame, message(c.frame, kSize, 'b')));
                EXPECT_TRUE(store->missing("m").empty());
            }
        }
        if (!c.endAfter) {
            auto store = open();
            EXPECT_EQ(*store->read("m", c.frame), *message(c.frame, kSize, 'b'));
            // The damaged record stays in the file and is noted on every open, but the later good
            // copy of the frame is the one read back.
            EXPECT_TRUE(mentions(store->notes(), "skipped a bad record")) << "the bad record is still there";
            EXPECT_TRUE(store->missing("m").empty());
        }
    }
}

// Right after begin with no frames, the file holds only the header. Cutting one byte from it
// therefore gives a header that is not whole.
TEST_F(FrameStoreTest, AFileWithoutAWholeHeaderIsSetAsideNotMisread) {
    std::string header;
    {
        auto store = open();
        ASSERT_TRUE(store->begin("h", "Cam", kStart));
        header = slurp(onlyFile());
    }
    // The real file is removed so that each case can write its own bytes under the same name.
    fs::remove(dir_ / "h.ovs");
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"header cut short", header.substr(0, header.size() - 1)},
        {"garbage", "not a broadcast at all, but long enough to look at"},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        spit(dir_ / "h.ovs", bytes);
        {
            auto store = open();
            EXPECT_TRUE(store->list().empty());
            EXPECT_TRUE(mentions(store->notes(), "set aside"));
            // The unreadable file is renamed with a ".bad" suffix rather than deleted. Its name is
            // then free, so begin creates a fresh broadcast there.
            EXPECT_TRUE(fs::exists(dir_ / "h.ovs.bad"));
            ASSERT_TRUE(store->begin("h", "Cam", kStart));
            ASSERT_TRUE(store->append("h", 1, message(1, 10)));
        }
        auto store = open();
        EXPECT_TRUE(store->notes().empty());
        EXPECT_EQ(*store->read("h", 1), *message(1, 10));
        // Both files are removed so the next case starts with neither a broadcast nor a set-aside
        // copy.
        fs::remove(dir_ / "h.ovs");
        fs::remove(dir_ / "h.ovs.bad");
    }
}

// Writes 3000 frames of 900 to 1199 bytes, about 3 MB, against a 64 KiB bound. The bound is
// checked after every append and every read.
TEST_F(FrameStoreTest, TheCacheStaysWithinItsBoundOverALongBroadcast) {
    constexpr std::size_t kLimit = 64 << 10;
    constexpr int kFrames = 3000;
    auto store = open(kLimit);
    ASSERT_TRUE(store->begin("long", "Cam", kStart));
    StoredBytes newest;
    for (int n = 1; n <= kFrames; ++n) {
        newest = message(n, 900 + static_cast<std::size_t>(n % 300));
        ASSERT_TRUE(store->append("long", n, newest));
        ASSERT_LE(store->cachedBytes(), kLimit) << n;
    }
    // The cache must be more than half full, so it is actually used rather than simply kept empty.
    EXPECT_GT(store->cachedBytes(), kLimit / 2);
    // The newest frame is the very buffer the relay stored: no copy.
    EXPECT_EQ(store->read("long", kFrames).get(), newest.get());
    // Old and new frames in a scattered order, some read twice.
    std::uint32_t x = 7;
    for (int i = 0; i < 2000; ++i) {
        x = x * 1103515245u + 12345u;
        // Maps the generator's output to frame numbers 1 through 3000, so reads jump between
        // frames long evicted and frames still cached.
        const int n = 1 + static_cast<int>((x >> 8) % kFrames);
        auto got = store->read("long", n);
        ASSERT_TRUE(got && *got == *message(n, 900 + static_cast<std::size_t>(n % 300))) << n;
        ASSERT_LE(store->cachedBytes(), kLimit);
    }
    // A frame larger than the whole cache is still served, from the file.
    ASSERT_TRUE(store->append("long", kFrames + 1, message(kFrames + 1, kLimit * 2)));
    EXPECT_EQ(*store->read("long", kFrames + 1), *message(kFrames + 1, kLimit * 2));
    EXPECT_LE(store->cachedBytes(), kLimit);
}

// The third option is a 32 KiB recent share within a 256 KiB cache. Frames that are only written
// stay under the share, while frames that have been read may fill the whole cache.
TEST_F(FrameStoreTest, FramesWrittenAndNeverReadHoldOnlyTheRecentShare) {
    // A long match nobody catches up on costs the recent share, not the cache;
    // frames read keep their place up to the whole cache.
    auto store = std::make_unique<FrameStore>(FrameStore::Options{dir_, 256 << 10, 32 << 10});
    ASSERT_TRUE(store->begin("long", "Cam", kStart));
    for (int n = 1; n <= 2000; ++n) {
        ASSERT_TRUE(store->append("long", n, message(n, 1000)));
        ASSERT_LE(store->cachedBytes(), 32u << 10) << n;
    }
    // 2000 frames of 1000 bytes stay under 32 KiB, but the newest of them fill at least half of
    // it.
    EXPECT_GT(store->cachedBytes(), 16u << 10) << "the newest frames stay";
    for (int n = 1; n <= 200; ++n)
        ASSERT_EQ(*store->read("long", n), *message(n, 1000));
    // Reading 200 frames, about 195 KiB, keeps them cached above 180 KiB.
    EXPECT_GT(store->cachedBytes(), 180u << 10) << "frames read are kept";
    // Another 300 writes do not evict the frames that were read, and the cache as a whole stays
    // within 256 KiB.
    for (int n = 2001; n <= 2300; ++n)
        ASSERT_TRUE(store->append("long", n, message(n, 1000)));
    EXPECT_GT(store->cachedBytes(), 180u << 10) << "writing does not push out what was read";
    EXPECT_LE(store->cachedBytes(), 256u << 10);
}

// Runs with no cache and with a 1 MiB cache, covering reads from the file and from memory.
TEST_F(FrameStoreTest, AFrameStoredAgainReadsAsTheNewest) {
    for (const std::size_t cache : {std::size_t{0}, std::size_t{1} << 20}) {
        SCOPED_TRACE("cache " + std::to_string(cache));
        fs::remove_all(dir_);
        {
            auto store = open(cache);
            ASSERT_TRUE(store->begin("r", "Cam", kStart));
            for (int n = 1; n <= 3; ++n)
                ASSERT_TRUE(store->append("r", n, message(n, 200)));
            // Frame 2 is stored twice more with new sizes and salts. Each read, including after a
            // reopen, returns the last copy, and the frame count stays at 3.
            ASSERT_TRUE(store->append("r", 2, message(2, 333, 'n')));
            EXPECT_EQ(*store->read("r", 2), *message(2, 333, 'n'));
            EXPECT_EQ(store->info("r")->frames, 3u);
            ASSERT_TRUE(store->append("r", 2, message(2, 111, 'm')));
            EXPECT_EQ(*store->read("r", 2), *message(2, 111, 'm'));
        }
        auto store = open(cache);
        EXPECT_EQ(*store->read("r", 2), *message(2, 111, 'm'));
        EXPECT_EQ(*store->read("r", 3), *message(3, 200));
        EXPECT_EQ(store->info("r")->frames, 3u);
    }
}

// The ids include path tricks, separators, an empty id, an embedded NUL, 5000 characters, 64 and
// 65 characters, a ".ovs" suffix, a newline, "CON", and a pair differing only in case. Each must
// get its own file in the data folder.
TEST_F(FrameStoreTest, HostileIdsNeverLeaveTheFolder) {
    const std::vector<std::string> ids = {
        "../x", "a/b", "/etc/passwd", "..", ".", "", std::string("a\0b", 3), std::string(5000, 'A'),
        std::string(64, 'q'), std::string(65, 'q'), "x.ovs", "a\\b", "line\nbreak", "CON", "abc", "ABC",
    };
    // A folder already holds the name "occupied.ovs". begin must still succeed, so that
    // broadcast's file gets another plain name.
    fs::create_directories(dir_ / "occupied.ovs"); // a name already taken, by a folder
    {
        auto store = open();
        EXPECT_TRUE(store->begin("occupied", "Cam", kStart));
        ASSERT_TRUE(store->append("occupied", 1, message(1, 10)));
        for (std::size_t i = 0; i < ids.size(); ++i) {
            ASSERT_TRUE(store->begin(ids[i], ids[i], kStart + static_cast<std::int64_t>(i))) << i;
            ASSERT_TRUE(store->append(ids[i], 1, message(static_cast<std::int32_t>(i), 20)));
            ASSERT_TRUE(store->end(ids[i], FrameStore::End::Done, kStart + 100));
        }
        EXPECT_TRUE(store->takeErrors().empty());
    }
    // Only the data folder in the temporary root, and only plain short names in it.
    std::vector<fs::path> top;
    for (const auto& e : fs::directory_iterator(root_))
        top.push_back(e.path().filename());
    EXPECT_EQ(top, std::vector<fs::path>{"data"});
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
        if (e.path() == dir_ / "occupied.ovs" || e.path() == dir_ / ".lock")
            continue;
        EXPECT_TRUE(e.is_regular_file()) << e.path();
        EXPECT_EQ(e.path().parent_path(), dir_);
        EXPECT_TRUE(plainName(e.path().filename().string())) << e.path();
        ++files;
    }
    // One regular file per id plus one for "occupied", not counting the folder in the way or the
    // lock file.
    EXPECT_EQ(files, ids.size() + 1);

    auto store = open();
    EXPECT_TRUE(store->notes().empty());
    EXPECT_EQ(*store->read("occupied", 1), *message(1, 10));
    std::set<std::string> seen;
    for (const auto& info : store->list())
        seen.insert(info.id);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_TRUE(seen.count(ids[i])) << i;
        auto got = store->read(ids[i], 1);
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(*got, *message(static_cast<std::int32_t>(i), 20)) << i;
        // Camera names are hostile strings too, and each must come back unchanged after the
        // reopen.
        EXPECT_EQ(store->info(ids[i])->cameraName, ids[i]);
    }
}

// Each broadcast has 16 frames of 64 KiB. With size 3, the total of a little over 4 MiB, live
// included, exceeds the limit, so day1 goes; about 3 MiB is still over, so day5 goes too.
TEST_F(FrameStoreTest, PruningRemovesFinishedBroadcastsOldestFirstBySizeAndAge) {
    // Three finished broadcasts of a little over 1 MiB, ended on days 1, 5 and
    // 9, and a live one of the same size; it is day 10.
    struct Case {
        std::uint64_t maxMB;
        std::uint32_t maxDays;
        std::vector<std::string> removed;
    };
    const Case cases[] = {
        {0, 0, {}},
        {0, 7, {"day1"}},
        {0, 3, {"day1", "day5"}},
        {0, 20, {}},
        {5, 0, {}},
        {4, 0, {"day1"}},
        {3, 0, {"day1", "day5"}},
        {1, 0, {"day1", "day5", "day9"}},
        {4, 3, {"day1", "day5"}},
        {2, 7, {"day1", "day5", "day9"}},
    };
    // It is day 10, so the broadcasts ended 9, 5 and 1 days ago. With a limit of 7 days only day1
    // is past it, and a limit of 0 applies no age rule.
    const std::int64_t now = kStart + 10 * kDay;
    for (const auto& c : cases) {
        SCOPED_TRACE("MB " + std::to_string(c.maxMB) + ", days " + std::to_string(c.maxDays));
        fs::remove_all(dir_);
        {
            auto store = open(0);
            // Started in another order than ended: age counts from the end.
            for (const auto& [id, endDay] : {std::pair{"day5", 5}, {"live", 0}, {"day9", 9}, {"day1", 1}}) {
                ASSERT_TRUE(store->begin(id, "Cam", kStart));
                for (int n = 1; n <= 16; ++n)
                    ASSERT_TRUE(store->append(id, n, message(n, 64 << 10)));
                if (endDay > 0) {
                    ASSERT_TRUE(store->end(id, FrameStore::End::Done, kStart + endDay * kDay));
                }
            }
        }
        auto store = open(0);
        std::vector<std::string> removed;
        for (const auto& info : store->prune(c.maxMB, c.maxDays, now)) {
            removed.push_back(info.id);
            EXPECT_FALSE(fs::exists(info.file));
            EXPECT_GT(info.bytes, 1u << 20);
        }
        EXPECT_EQ(removed, c.removed);
        EXPECT_TRUE(store->takeErrors().empty());
        EXPECT_TRUE(store->info("live"));
        // The first removed id can no longer be read. When nothing is removed, an id that was
        // never created stands in, so the check still runs.
        EXPECT_FALSE(store->read(c.removed.empty() ? "none" : c.removed[0], 1));
        store.reset();
        auto reopened = open(0);
        EXPECT_EQ(reopened->list().size(), 4 - c.removed.size());
        // The live broadcast is never pruned, even when the size limit stays exceeded, as with a
        // limit of 1 MB.
        EXPECT_EQ(*reopened->read("live", 16), *message(16, 64 << 10));
    }
}

#ifndef _WIN32
// File size limits, mounts and permission bits are POSIX's.
// Disk faults: reported once for the broadcast, the store stops persisting it,
// and what it leaves on disk reads back without a mended tail.
class FrameStoreFaultTest : public FrameStoreTest {
protected:
    // The tmpfs is detached before the base TearDown so the removal runs on the real folder
    // underneath.
    void TearDown() override {
        if (mounted_)
            ::umount2(dir_.c_str(), MNT_DETACH);
        FrameStoreTest::TearDown();
    }

    // A small tmpfs over the data folder, in a mount namespace of our own.
    bool mountTmpfs(const char* options, unsigned long flags) {
        if (::geteuid() != 0)
            return false;
        if (!inOwnNamespace_) {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return false;
            inOwnNamespace_ = true;
        }
        fs::create_directories(dir_);
        if (::mount("orvanta-test", dir_.c_str(), "tmpfs", flags, options) != 0)
            return false;
        mounted_ = true;
        return true;
    }

    // Appends frames from `first` on until the store stops persisting; returns
    // the last frame kept.
    int appendUntilRefused(FrameStore& store, std::size_t size, int first, int most) {
        int kept = first - 1;
        for (int n = first; n <= most; ++n) {
            if (!store.append("f", n, message(n, size)))
                break;
            kept = n;
        }
        return kept;
    }

    // After a refusal, ten more appends and an end are refused. Exactly one error names "f" and
    // the reason, frames up to kept still read, and a reopen needs no mending.
    void expectOneErrorAndCleanFile(FrameStore& store, int kept, const char* reason) {
        for (int n = kept + 1; n <= kept + 10; ++n)
            EXPECT_FALSE(store.append("f", n, message(n, 100)));
        EXPECT_FALSE(store.persisting("f"));
        EXPECT_FALSE(store.end("f", FrameStore::End::Done, kStart + 1));
        store.sync(0);
        const auto errors = store.takeErrors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(mentions(errors, "\"f\"")) << errors[0];
        EXPECT_TRUE(mentions(errors, reason)) << errors[0];
        for (int n = 1; n <= kept; ++n)
            EXPECT_TRUE(store.read("f", n)) << n;
        auto again = open();
        EXPECT_TRUE(again->notes().empty()) << again->notes().front();
        EXPECT_EQ(again->info("f")->frames, static_cast<std::size_t>(kept));
        for (int n = 1; n <= kept; ++n)
            EXPECT_TRUE(again->read("f", n)) << n;
    }

    bool mounted_ = false;
    // Static because unshare changes the whole process. Once it has its own namespace, later tests
    // reuse it.
    static inline bool inOwnNamespace_ = false;
};

TEST_F(FrameStoreFaultTest, AFileSizeLimitMidRecordIsReportedOnceAndCutBack) {
    // With SIGXFSZ ignored, passing RLIMIT_FSIZE makes the write fail with an error instead of
    // killing the process. The signal is restored afterwards.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    auto store = open();
    ASSERT_TRUE(store->begin("f", "Cam", kStart));
    for (int n = 1; n <= 3; ++n)
        ASSERT_TRUE(store->append("f", n, message(n, 4096)));
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit low = saved;
    // The limit is 1000 bytes past the current size, so the 4096-byte frame 4 is written only in
    // part and must be cut back.
    low.rlim_cur = static_cast<rlim_t>(store->info("f")->bytes + 1000); // frame 4 fits only in part
    ::setrlimit(RLIMIT_FSIZE, &low);
    const int kept = appendUntilRefused(*store, 4096, 4, 20);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(kept, 3);
    expectOneErrorAndCleanFile(*store, kept, "too large");
}

TEST_F(FrameStoreFaultTest, AFullFileSystemIsReportedOnceAndLeavesNoPartialRecord) {
    if (!mountTmpfs("size=64k", 0))
        GTEST_SKIP() << "needs root and a mount namespace of its own for a small tmpfs";
    auto store = open();
    ASSERT_TRUE(store->begin("f", "Cam", kStart));
    // A 64 KiB tmpfs fills partway through the 3000-byte frames, so at least one frame is kept and
    // fewer than 100.
    const int kept = appendUntilRefused(*store, 3000, 1, 100);
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 100);
    expectOneErrorAndCleanFile(*store, kept, "No space");
}

TEST_F(FrameStoreFaultTest, AnUnwritableFolderAtOpenIsReportedOncePerBroadcast) {
    // Root ignores permission bits, so for root the folder is made read-only by mounting a
    // read-only tmpfs; others lose write permission instead.
    if (::geteuid() == 0) {
        if (!mountTmpfs("size=64k", MS_RDONLY))
            GTEST_SKIP() << "needs a mount namespace of its own for a read-only folder";
    } else {
        fs::create_directories(dir_);
        fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    }
    auto store = open();
    // The folder exists, so the store opens as usable, yet every begin is refused.
    EXPECT_TRUE(store->usable());
    for (const char* id : {"f", "g"}) {
        EXPECT_FALSE(store->begin(id, "Cam", kStart));
        for (int n = 1; n <= 5; ++n)
            EXPECT_FALSE(store->append(id, n, message(n, 100)));
        EXPECT_FALSE(store->begin(id, "Cam", kStart));
        EXPECT_FALSE(store->end(id, FrameStore::End::Done, kStart + 1));
        EXPECT_FALSE(store->read(id, 1));
    }
    store->sync(0);
    const auto errors = store->takeErrors();
    // Repeated calls on a broadcast give one error for "f" and one for "g", and nothing at all is
    // left in the folder.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(mentions(errors, "\"f\"") && mentions(errors, "\"g\""));
    EXPECT_TRUE(store->list().empty());
    EXPECT_TRUE(fs::is_empty(dir_));
}

#endif

// A regular file stands where a parent folder should be, so the data folder cannot be created. A
// begin and an append on the unusable store give a single error between them.
TEST_F(FrameStoreTest, AFolderThatCannotBeMadeIsUnusableAndSaysWhy) {
    fs::create_directories(root_);
    spit(root_ / "file", "x");
    FrameStore store({root_ / "file" / "data"});
    EXPECT_FALSE(store.usable());
    EXPECT_NE(store.error().find("data folder"), std::string::npos);
    EXPECT_FALSE(store.begin("f", "Cam", kStart));
    EXPECT_FALSE(store.append("f", 1, message(1, 10)));
    EXPECT_EQ(store.takeErrors().size(), 1u);
}

} // namespace

// What a second relay process finds: 1 usable, 0 refused as in use, 2 else.
int SecondStoreIn(const fs::path& folder)
{
    FrameStore other({folder});
    // Exits 1 when the folder can be opened, 0 when it is refused as held by another relay, and 2
    // for any other failure.
    return other.usable() ? 1 : other.error().find("in use by another relay") != std::string::npos ? 0 : 2;
}

TEST_F(FrameStoreTest, AnotherProcessCannotOpenTheFolderUntilTheFirstCloses)
{
#ifdef _WIN32
    // No fork: the suite runs itself again, for this test alone, as the probe.
    if (const char* folder = std::getenv("ORVANTA_STORE_PROBE")) {
        // In the child run, the test reports on the folder it was handed, removes its own
        // temporary root, and exits. std::exit does not return, so the rest of the test never runs
        // here.
        const int found = SecondStoreIn(folder);
        TearDown();
        std::exit(found);
    }
    auto probe = [this] {
        wchar_t self[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        // Reruns this test binary filtered to this one test. The folder is passed in an
        // environment variable, which the child inherits when it is created.
        std::wstring command = L"\"" + std::wstring(self) +
                               L"\" --gtest_filter=FrameStoreTest.AnotherProcessCannotOpenTheFolderUntilTheFirstCloses";
        ::SetEnvironmentVariableW(L"ORVANTA_STORE_PROBE", dir_.wstring().c_str());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        const bool started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                              &startup, &process);
        ::SetEnvironmentVariableW(L"ORVANTA_STORE_PROBE", nullptr);
        if (!started)
            return -1;
        ::WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        ::GetExitCodeProcess(process.hProcess, &code);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        // The child's exit code is the probe result; -1 means it could not start, which matches
        // neither expected value.
        return static_cast<int>(code);
    };
#else
    auto probe = [this] {
        const pid_t pid = ::fork();
        // The child leaves through _exit, which skips destructors and exit handlers, so it runs no
        // further tests and does not touch the parent's folder.
        if (pid == 0)
            _exit(SecondStoreIn(dir_));
        int status = 0;
        ::waitpid(pid, &status, 0);
        // -1 when the child was killed rather than exiting normally.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
#endif
    auto first = open();
    ASSERT_TRUE(first->usable());
    // While the first store is open, the second process is refused as in use. Once it is
    // destroyed, the folder opens.
    EXPECT_EQ(probe(), 0);
    first.reset();
    EXPECT_EQ(probe(), 1);
}
