/*
 * Tests how the viewer readies a game folder: copying the game executable to Orvanta.exe while
 * patching it from kPatchTable, patching one table entry in a file, placing the camera script only
 * when needed, and rewriting the delay lines of a viewer script. Every file lives in a
 * QTemporaryDir, and the helpers below read and write files whole. The tests compare exact bytes,
 * the status strings passed to the callback in order, and check that failed or interrupted runs
 * leave no file a later start would take as a finished copy.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "GameIntegration.h"

using namespace orv::viewer;

namespace {

// EXPECT rather than ASSERT, since ASSERT_* can only be used in functions returning void; an
// unopened file gives an empty array, which also fails the caller's comparison.
QByteArray ReadAll(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

// ASSERT here returns from this helper only, not from the calling test.
void WriteAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// The length is passed explicitly so bytes are taken by size and any zero bytes inside a pattern
// are kept.
QByteArray Bytes(std::string_view s)
{
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

} // namespace

TEST(PatchFile, PatchesTheFirstOccurrenceOfEachEntryOnly)
{
    QTemporaryDir dir;
    const QString exe = dir.filePath("TRIBES.EXE");
    const QByteArray p1 = Bytes(kPatchTable[0].pattern);
    const QByteArray p2 = Bytes(kPatchTable[1].pattern);
    // Each pattern appears twice, so a patch of every occurrence would show in the copy.
    WriteAll(exe, "head" + p1 + "mid" + p1 + "x" + p2 + "tail" + p2);

    const QString copy = dir.filePath("Orvanta.EXE");
    QStringList statuses;
    const auto result = MakeGameCopy(exe, copy, [&](const QString& s) { statuses << s; });
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(statuses, (QStringList{"Making Orvanta.exe ...", "Done Making Orvanta.exe ..."}));
    const QByteArray r1 = Bytes(kPatchTable[0].replacement);
    const QByteArray r2 = Bytes(kPatchTable[1].replacement);
    // Only the first occurrence of each pattern is replaced; the second copies stay as they were.
    EXPECT_EQ(ReadAll(copy), "head" + r1 + "mid" + p1 + "x" + r2 + "tail" + p2);
    EXPECT_EQ(ReadAll(exe), "head" + p1 + "mid" + p1 + "x" + p2 + "tail" + p2); // the original stays

    // Made again over an existing copy: afresh from the original.
    ASSERT_TRUE(MakeGameCopy(exe, copy, [](const QString&) {}).ok);
    EXPECT_EQ(ReadAll(copy), "head" + r1 + "mid" + p1 + "x" + r2 + "tail" + p2);
}

TEST(PatchFile, MissingPatternLeavesTheFileAndAMissingFileFails)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("game.exe");
    WriteAll(path, "nothing to patch");
    bool found = true;
    // A pattern that is not found is no error: ok stays true, found is set false and the file is
    // left untouched.
    EXPECT_TRUE(PatchFile(path, kPatchTable[0], &found).ok);
    EXPECT_FALSE(found);
    EXPECT_EQ(ReadAll(path), "nothing to patch");

    QStringList statuses;
    // No TRIBES.EXE exists in this folder, so the copy must fail.
    const auto result =
        MakeGameCopy(dir.filePath("TRIBES.EXE"), dir.filePath("Orvanta.EXE"), [&](const QString& s) { statuses << s; });
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.isEmpty());
    // Only the start message is reported; no done message follows a failure.
    EXPECT_EQ(statuses, QStringList{"Making Orvanta.exe ..."});
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"game.exe"}); // nothing half-made left
}

TEST(PrepareGameFolder, ACopyCutOffBeforeItWasWholeIsMadeAgain)
{
    QTemporaryDir app;
    QTemporaryDir game;
    const QByteArray p1 = Bytes(kPatchTable[0].pattern);
    WriteAll(game.filePath("TRIBES.EXE"), "game" + p1);
    // What an earlier start that was cut off while copying leaves behind.
    WriteAll(game.filePath("Orvanta.exe.partial"), "ga");

    // The leftover .partial file is not taken as a finished copy: the copy is made afresh from the
    // game and the leftover is removed.
    ASSERT_TRUE(PrepareGameFolder(game.path(), app.path(), [](const QString&) {}).ok);
    EXPECT_EQ(ReadAll(game.filePath("Orvanta.exe")), "game" + Bytes(kPatchTable[0].replacement));
    EXPECT_FALSE(QFile::exists(game.filePath("Orvanta.exe.partial")));

    // A game that cannot be copied (here a folder by its name): an error, and
    // still no copy that a later start would take as made.
    QTemporaryDir broken;
    QDir(broken.path()).mkpath("TRIBES.EXE");
    const auto result = PrepareGameFolder(broken.path(), app.path(), [](const QString&) {});
    EXPECT_FALSE(result.ok);
    // entryList with QDir::Files skips the TRIBES.EXE folder, so an empty list means no file at
    // all was left behind.
    EXPECT_EQ(QDir(broken.path()).entryList(QDir::Files), QStringList{});
}

TEST(WriteViewerScript, RewritesTheDelayLinesWithCrLf)
{
    QTemporaryDir dir;
    const QString source = dir.filePath("Orvanta.cs");
    const QString destination = dir.filePath("out.cs");
    // The source mixes LF and CRLF endings, indentation, a trailing comment, an unspaced
    // assignment, one inside an if, and a last line without a newline.
    WriteAll(source, "// viewer\n"
                     "  $synchDelay = 5.0; // seconds\n"
                     "$synchDelay=3.0;\r\n"
                     "if ($x) $synchDelay = 1;\n"
                     "last line");
    struct Case {
        int delay;
        QByteArray line;
    } cases[] = {{3, "\t$synchDelay = 3.0;"}, {10, "\t$synchDelay = 10.0;"}};
    // The same destination is written twice, so the second run must replace the first output
    // rather than add to it.
    for (const auto& c : cases) {
        WriteViewerScript(source, destination, c.delay);
        // In this source both lines holding "$synchDelay =" are replaced whole, even the one
        // inside the if, the unspaced assignment passes through, and every line, the last
        // included, ends in CRLF.
        EXPECT_EQ(ReadAll(destination),
                  "// viewer\r\n" + c.line + "\r\n$synchDelay=3.0;\r\n" + c.line + "\r\nlast line\r\n");
    }
}

TEST(WriteViewerScript, WithoutASourceNothingHappens)
{
    QTemporaryDir dir;
    WriteViewerScript(dir.filePath("missing.cs"), dir.filePath("out.cs"), 3);
    // Without a source no output file is created at all.
    EXPECT_FALSE(QFile::exists(dir.filePath("out.cs")));
}

TEST(IsGameExecutable, AnyLetterCase)
{
    // Only the file name counts, in any letter case; a folder named TRIBES.EXE higher in the path
    // does not.
    EXPECT_TRUE(IsGameExecutable("/games/Tribes/tribes.exe"));
    EXPECT_TRUE(IsGameExecutable("/games/Tribes/Tribes.EXE"));
    EXPECT_FALSE(IsGameExecutable("/games/Tribes/Orvanta.exe"));
    EXPECT_FALSE(IsGameExecutable("/games/TRIBES.EXE/other.exe"));
}

TEST(PrepareGameFolder, MakesTheCopyOnceAndPlacesTheCameraScript)
{
    QTemporaryDir app;
    QTemporaryDir game;
    QDir(game.path()).mkpath("Config"); // the game's folders in their own letter case
    const QByteArray p1 = Bytes(kPatchTable[0].pattern);
    WriteAll(game.filePath("tribes.exe"), "game" + p1);
    WriteAll(app.filePath("OrvantaC.cs"), "// camera script\n");

    QStringList statuses;
    auto status = [&](const QString& s) { statuses << s; };
    ASSERT_TRUE(PrepareGameFolder(game.path(), app.path(), status).ok);
    // Both steps report a start and a done message, in this order, the copy first.
    EXPECT_EQ(statuses, (QStringList{"Making Orvanta.exe ...", "Done Making Orvanta.exe ...",
                                     "Copying OrvantaC.cs script ...", "Done Copying OrvantaC.cs script ..."}));
    EXPECT_EQ(ReadAll(game.filePath("Orvanta.exe")), "game" + Bytes(kPatchTable[0].replacement));
    // The script lands in the existing Config folder under its own letter case.
    EXPECT_EQ(ReadAll(game.filePath("Config/OrvantaC.cs")), "// camera script\n");

    // Next start: the copy exists and the script is not older, so nothing happens.
    statuses.clear();
    ASSERT_TRUE(PrepareGameFolder(game.path(), app.path(), status).ok);
    EXPECT_TRUE(statuses.isEmpty()) << statuses.join('|').toStdString();
}

// The game's machine code, written out by hand: a changed table fails here.
TEST(PatchFile, TheCopyCarriesExactlyThesePatchedBytes)
{
    // Both sequences sit between MZ and -- separators, so the expected hex also shows that bytes
    // around the patterns are copied unchanged.
    const QByteArray open = QByteArray::fromHex("FF52246A0068800000006A036A006A01");
    const QByteArray create = QByteArray::fromHex("FF52246A0068800000006A026A006A006800000040");
    QTemporaryDir dir;
    const QString exe = dir.filePath("TRIBES.EXE");
    WriteAll(exe, "MZ" + open + "--" + create + "--");
    const QString copy = dir.filePath("Orvanta.EXE");
    ASSERT_TRUE(MakeGameCopy(exe, copy, [](const QString&) {}).ok);
    // Spaced upper-case hex makes a failing comparison readable byte by byte.
    EXPECT_EQ(ReadAll(copy).toHex(' ').toUpper(),
              QByteArray("4D 5A FF 52 24 6A 00 68 80 00 00 00 6A 03 6A 00 6A 03 2D 2D "
                         "FF 52 24 6A 00 68 80 00 00 80 6A 02 6A 00 6A 03 68 00 00 00 C0 2D 2D"));
}
