// Game folder names, case-insensitive lookup and the camera script copy, on
// real files in a temporary folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "DosDateTime.h"
#include "GameFolder.h"

namespace orv {
namespace {

// Replaces any earlier content and sets the modification time when one is given; an ASSERT failing
// here ends only this helper, and the test goes on.
void WriteFile(const QString& path, const QByteArray& bytes, const QDateTime& time = {})
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
    file.flush(); // a later flush would move the time again
    if (time.isValid()) {
        ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
    }
}

QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened reads as "<missing>", so it never compares equal to expected
    // contents, not even to an empty file.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

TEST(RecordingNameTest, MatchesRecordingStarRecInAnyCase)
{
    const struct {
        const char* name;
        bool match;
    } cases[] = {
        {"recording1.rec", true},  {"Recording_2024.REC", true}, {"recording.rec", true},
        {"RECORDINGX.Rec", true},  {"recording1.rec2", false},   {"myrecording.rec", false},
        {"recording1.txt", false}, {"Orvanta.rec", false},       {"recordin.rec", false},
    };
    // The name must start with "recording" and end in ".rec", in any case: "recording.rec" needs
    // nothing between them, "myrecording.rec" fails at the start and "recording1.rec2" fails at
    // the end.
    for (const auto& c : cases)
        EXPECT_EQ(game::IsRecordingName(c.name), c.match) << c.name;
}

// Each test gets a new temporary folder holding empty game and app folders, and QTemporaryDir
// removes it with the fixture.
class GameFolderTest : public ::testing::Test {
protected:
    QString game() const { return dir.path() + "/game"; }
    QString app() const { return dir.path() + "/app"; }
    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(game()));
        ASSERT_TRUE(QDir().mkpath(app()));
    }
    QTemporaryDir dir;
};

// Existing components match in any case and keep their spelling on disk; a component not found
// keeps the spelling asked for, as does everything after it.
TEST_F(GameFolderTest, ComponentsAreFoundInAnyCaseAndNewOnesKeepTheirName)
{
    ASSERT_TRUE(QDir().mkpath(game() + "/Config"));
    ASSERT_TRUE(QDir().mkpath(game() + "/RECORDINGS"));
    WriteFile(game() + "/Config/orvantac.CS", "x");
    WriteFile(game() + "/Orvanta.EXE", "x");

    EXPECT_EQ(game::GamePath(game(), game::kCameraScriptFile), game() + "/Config/orvantac.CS");
    // Backslashes and a leading separator are accepted, so this spelling resolves to the same file
    // as the constant.
    EXPECT_EQ(game::GamePath(game(), "\\config\\OrvantaC.cs"), game() + "/Config/orvantac.CS");
    // The marker file does not exist, so its name keeps the asked spelling under the existing
    // Config folder.
    EXPECT_EQ(game::GamePath(game(), game::kCameraMarkerFile), game() + "/Config/OrvantaMarkerC.cs");
    EXPECT_EQ(game::GamePath(game(), game::kPlaybackFile), game() + "/RECORDINGS/Orvanta.rec");
    EXPECT_EQ(game::GamePath(game(), game::kGameCopy), game() + "/Orvanta.EXE");
    // A trailing separator on the game folder is not doubled.
    EXPECT_EQ(game::GamePath(game() + "/", "missing/File.txt"), game() + "/missing/File.txt");
    // An empty game folder gives an empty path.
    EXPECT_EQ(game::GamePath("", game::kGameCopy), "");
}

TEST_F(GameFolderTest, ExactSpellingWinsOverAnotherCase)
{
    ASSERT_TRUE(QDir().mkpath(game() + "/CONFIG"));
    ASSERT_TRUE(QDir().mkpath(game() + "/config"));
    // With both spellings present, an exact match is taken; "Config" matches neither exactly and
    // resolves to CONFIG here.
    EXPECT_EQ(game::GamePath(game(), "config/x"), game() + "/config/x");
    EXPECT_EQ(game::GamePath(game(), "Config/x"), game() + "/CONFIG/x");
}

TEST_F(GameFolderTest, CameraScriptIsCopiedWhenMissingOrOlder)
{
    ASSERT_TRUE(QDir().mkpath(game() + "/config"));
    const QDateTime base(QDate(2024, 5, 1), QTime(12, 0, 0));
    const struct {
        const char* what;
        bool target;
        int targetAgeSeconds; // how much older than the source
        bool copied;
    } cases[] = {
        {"missing target", false, 0, true},
        {"older target", true, 60, true},
        {"same time", true, 0, false},
        {"within the same two seconds", true, 1, false}, // the packed time cannot tell them apart
        {"newer target", true, -60, false},
    };
    const QString target = game() + "/config/OrvantaC.cs";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QDateTime sourceTime = base.addSecs(1); // an odd second: the copy keeps it exactly
        WriteFile(app() + "/OrvantaC.cs", "new script\n", sourceTime);
        // Removing the target first keeps each case independent of the case before it.
        QFile::remove(target);
        if (c.target)
            WriteFile(target, "old", sourceTime.addSecs(-c.targetAgeSeconds));
        // The check and the copy must agree: the copy returns true only when it wrote the file.
        EXPECT_EQ(game::CameraScriptNeedsCopy(app(), game()), c.copied);
        EXPECT_EQ(game::CopyCameraScript(app(), game()), c.copied);
        EXPECT_EQ(ReadFile(target), c.copied ? QByteArray("new script\n") : QByteArray("old"));
        if (c.copied) {
            // Keeps the source's time, so the next start finds nothing to do.
            EXPECT_EQ(QFileInfo(target).lastModified(), sourceTime);
            EXPECT_FALSE(game::CopyCameraScript(app(), game()));
        }
    }
}

TEST_F(GameFolderTest, CameraScriptCopyOverwritesTheFileInWhateverCaseItHas)
{
    ASSERT_TRUE(QDir().mkpath(game() + "/Config"));
    WriteFile(game() + "/Config/ORVANTAC.CS", "old", QDateTime(QDate(2020, 1, 1), QTime(0, 0)));
    WriteFile(app() + "/OrvantaC.cs", "new");
    EXPECT_TRUE(game::CopyCameraScript(app(), game()));
    EXPECT_EQ(ReadFile(game() + "/Config/ORVANTAC.CS"), "new");
    // The copy overwrote the existing ORVANTAC.CS it found in another case, and added no second
    // file beside it.
    EXPECT_EQ(QDir(game() + "/Config").entryList(QDir::Files).size(), 1);
}

TEST_F(GameFolderTest, CameraScriptCopyCreatesNoFoldersAndNeedsASource)
{
    WriteFile(app() + "/OrvantaC.cs", "new");
    EXPECT_FALSE(game::CopyCameraScript(app(), game())); // no config folder
    EXPECT_FALSE(QFileInfo::exists(game() + "/config"));
    EXPECT_FALSE(game::CopyCameraScript(app(), "")); // no game folder
    QFile::remove(app() + "/OrvantaC.cs");
    ASSERT_TRUE(QDir().mkpath(game() + "/config"));
    // With the config folder present but no source, nothing is copied and no target appears.
    EXPECT_FALSE(game::CopyCameraScript(app(), game()));
    EXPECT_FALSE(QFileInfo::exists(game() + "/config/OrvantaC.cs"));
}

TEST(DosDateTimeTest, PacksLocalTimeInTwoSecondSteps)
{
    const QDateTime t(QDate(2024, 5, 17), QTime(13, 45, 31), Qt::LocalTime);
    // Worked value: year 2024 minus 1980 gives 44 from bit 25, month 5 at bit 21, day 17 at bit
    // 16, hour 13 at bit 11, minute 45 at bit 5, and 31 seconds halved to 15 in the low bits.
    const std::uint32_t expected = (44u << 25) | (5u << 21) | (17u << 16) | (13u << 11) | (45u << 5) | 15u;
    EXPECT_EQ(PackedDosDateTime(t), expected);
    // 30 seconds also halve to 15, so the two times pack the same.
    EXPECT_EQ(PackedDosDateTime(t.addSecs(-1)), expected); // 13:45:30
    EXPECT_EQ(PackedDosDateTime(t.toUTC()), expected);     // converted back to local time
    // Here a 1975 date packs with a year field of 0, the same as for 1980; only month 1 and day 1
    // are set.
    EXPECT_EQ(PackedDosDateTime(QDateTime(QDate(1975, 1, 1), QTime(0, 0))), (1u << 21) | (1u << 16));
    // Years from 2044 set the top bit; the values still order by time.
    EXPECT_GT(PackedDosDateTime(QDateTime(QDate(2050, 1, 1), QTime(0, 0))),
              PackedDosDateTime(QDateTime(QDate(2040, 1, 1), QTime(0, 0))));
    // A file that does not exist gives -1.
    EXPECT_EQ(FileDosDateTime("/nonexistent/file"), -1);
}

} // namespace
} // namespace orv
