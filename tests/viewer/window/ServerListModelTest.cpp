// The server list's model fed with directory replies piece by piece.
#include <gtest/gtest.h>

#include <QStringList>

#include <QAbstractItemModelTester>

#include "ServerListModel.h"
#include "TFServers.h"

using orv::viewer::ServerListModel;
using orv::viewer::TServer;

namespace {

// Each row as "ID|Server column|Camera|Users|Status|icon", in display order.
QStringList Rows(const ServerListModel& model)
{
    QStringList rows;
    for (int r = 0; r < model.rowCount(); ++r) {
        // serverAt gives the TServer behind a top-level row. Only the Server column is read
        // through data(), because its text is built from the name followed by the address in
        // brackets, as the expected strings show.
        const auto* s = model.serverAt(r);
        // The last field turns online() into 1 or 0. The steps show that a status containing
        // online in any letter case counts as online, so both "now online (beta)" and "oNLINE"
        // give 1, while a missing status gives 0.
        rows << QStringList{s->ID,
                            model.data(model.index(r, ServerListModel::TCServer), Qt::DisplayRole).toString(),
                            s->CameraName,
                            s->Users,
                            s->Status,
                            s->online() ? "1" : "0"}
                    .join('|');
    }
    return rows;
}

// Plays one whole directory reply. StartTransfer opens it and each piece goes through Transfer in
// turn. EndTransfer comes last, and AnUnfinishedRequestRemovesNothing shows that entries absent
// from the reply survive until it is called.
void Reply(ServerListModel& model, const QList<QByteArray>& pieces)
{
    model.StartTransfer();
    for (const QByteArray& piece : pieces)
        model.Transfer(piece);
    model.EndTransfer();
}

// Three lines, each a run of fields closed by ~. The last line ends in CR LF, and the expected
// Status of the third row shows that the CR never reaches the field.
const QByteArray kThree = "a~Alpha~CamA~10.0.0.1~1/8~Online~\n"
                          "b~Bravo~CamB~10.0.0.2:4000~0/8~Offline~\n"
                          "c~Charlie~CamC~10.0.0.3~5/500~Online~\r\n";

} // namespace

// All steps run on one model, so each expected list depends on what the previous reply left.
// Servers that stay keep their row, new ones are appended, and those left out of a finished reply
// go.
TEST(ServerListModel, RepliesInTurn)
{
    struct Step {
        const char* what;
        QByteArray body;
        QStringList rows;
    };
    const QStringList three{"a|Alpha [10.0.0.1]|CamA|1/8|Online|1", "b|Bravo [10.0.0.2:4000]|CamB|0/8|Offline|0",
                            "c|Charlie [10.0.0.3]|CamC|5/500|Online|1"};
    // In the fourth step, a keeps its first row although its status text changed. The later line
    // with ID C replaces the earlier c line in the same reply, because IDs match without regard to
    // case. The Server column still shows empty brackets when both name and address are empty.
    const std::vector<Step> steps{
        {"three lines", kThree, three},
        {"the same again", kThree, three},
        {"without the second line", "a~Alpha~CamA~10.0.0.1~1/8~Online~\nc~Charlie~CamC~10.0.0.3~5/500~Online~\n",
         {three[0], three[2]}},
        {"offline to online keeps its row, online in other words and case",
         "a~Alpha~CamA~10.0.0.1~1/8~now online (beta)~\nc~Charlie~CamC~10.0.0.3~5/500~Offline~\n"
         "C~Charlie~CamC~10.0.0.3~6/500~oNLINE~\n",
         {"a|Alpha [10.0.0.1]|CamA|1/8|now online (beta)|1", "C|Charlie [10.0.0.3]|CamC|6/500|oNLINE|1"}},
        {"a new server goes at the end, a missing last ~ empties the status",
         "0~Zero~Cam0~10.0.0.9~0/1~Online\na~Alpha~CamA~10.0.0.1~1/8~Online~\nc~Charlie~CamC~10.0.0.3~5/500~Online~\n",
         {three[0], three[2], "0|Zero [10.0.0.9]|Cam0|0/1||0"}},
        {"an empty line is an entry with an empty ID", "\n", {"| []||||0"}},
        {"too few fields leave the rest empty", "x~Xray\n", {"x| []||||0"}},
        {"an empty body empties the list", "", {}},
    };
    ServerListModel model;
    for (const Step& step : steps) {
        // Each body goes in one piece here; replies cut at any byte are covered by
        // ALineSplitAtEveryPositionIsKept.
        Reply(model, {step.body});
        EXPECT_EQ(Rows(model), step.rows) << step.what;
    }
}

TEST(ServerListModel, EntriesAreOrderedByIdWithoutRegardToCase)
{
    ServerListModel model;
    // A comes after b here, and the later a matches A without regard to case. The reply therefore
    // names only three distinct servers.
    Reply(model, {"b~B~~~~~\nA~A~~~~~\nc~C~~~~~\na~A2~~~~~\n"});
    QStringList ids;
    // servers() lists entries sorted by ID without regard to case, while serverAt follows row
    // order. The two orders differ in this test.
    for (const TServer* s : model.servers())
        ids << s->ID;
    EXPECT_EQ(ids, (QStringList{"a", "b", "c"})); // "a" updated the entry "A"
    // Three rows, not four: the second spelling of the same ID updates the existing entry instead
    // of adding one.
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.serverAt(1)->ServerName, "A2"); // rows keep their first order
}

TEST(ServerListModel, ALineSplitAtEveryPositionIsKept)
{
    // Every cut from 0 to the full length, both ends included. This covers cuts inside a field,
    // just before a ~, and between the CR and LF of the last line.
    for (qsizetype at = 0; at <= kThree.size(); ++at) {
        ServerListModel model;
        // left(0) and mid(size) are empty, so the first and last iterations also pass an empty
        // piece through Transfer.
        Reply(model, {kThree.left(at), kThree.mid(at)});
        ASSERT_EQ(model.rowCount(), 3) << "split at " << at;
        // Row 1 is b, whose address carries a port. A cut anywhere inside that field must still
        // give the whole value back.
        EXPECT_EQ(model.serverAt(1)->IP, "10.0.0.2:4000") << "split at " << at;
        // Row 2 is c, whose line ends in CR LF. Getting Online without a CR shows the CR is
        // dropped even when it arrives in a different piece from its LF.
        EXPECT_EQ(model.serverAt(2)->Status, "Online") << "split at " << at;
    }
    // One byte at a time.
    ServerListModel model;
    QList<QByteArray> bytes;
    // One piece per byte, so Transfer is called kThree.size() times.
    for (char c : kThree)
        bytes << QByteArray(1, c);
    Reply(model, bytes);
    EXPECT_EQ(model.rowCount(), 3);
}

TEST(ServerListModel, AnUnfinishedRequestRemovesNothing)
{
    ServerListModel model;
    Reply(model, {kThree});
    // A second reply is opened and given one line, but EndTransfer is never called, as when the
    // download breaks off.
    model.StartTransfer();
    model.Transfer("a~Alpha~CamA~10.0.0.1~2/8~Online~\n");
    // The reply broke off: no end of the body.
    EXPECT_EQ(model.rowCount(), 3);
    // The line that did arrive already updated a in place. b and c are still listed because this
    // reply never ended.
    EXPECT_EQ(model.serverAt(0)->Users, "2/8");
}

TEST(ServerListModel, AnOverlongLineIsDroppedAndTheNextOneKept)
{
    ServerListModel model;
    model.StartTransfer();
    // The first piece is kMaxLine + 10 bytes with no newline. The second piece continues the same
    // line with 100 more bytes before its newline, and none of that line may become a row.
    model.Transfer(QByteArray(ServerListModel::kMaxLine + 10, 'x'));
    model.Transfer(QByteArray(100, 'y') + "\nb~Bravo~CamB~10.0.0.2~0/8~Online~\n");
    model.EndTransfer();
    // Exactly one row: the overlong line was dropped whole, and parsing resumed cleanly at the
    // line after its newline.
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.serverAt(0)->ID, "b");
}

// A directory cannot grow the viewer without bound; rows that go make room.
TEST(ServerListModel, KeepsAtMostTenThousandRows)
{
    // Builds one line for each ID from id<from> up to id<to - 1>. All other fields are the same on
    // every line.
    auto body = [](int from, int to) {
        QByteArray text;
        for (int i = from; i < to; ++i)
            text += "id" + QByteArray::number(i) + "~S~C~10.0.0.1~0/8~Online~\n";
        return text;
    };
    ServerListModel model;
    // 10050 lines against a limit of kMaxRows. Only the first lines read find room, so row 9999
    // holds id9999 and id10000 onwards are never added.
    Reply(model, {body(0, 10050)});
    ASSERT_EQ(model.rowCount(), ServerListModel::kMaxRows);
    EXPECT_EQ(model.serverAt(ServerListModel::kMaxRows - 1)->ID, "id9999");
    // The entry list behind servers() is bounded by the same limit as the rows.
    EXPECT_EQ(model.servers().size(), std::size_t(ServerListModel::kMaxRows));

    // Every other row goes, then the next reply fills up again.
    QByteArray odd;
    // Odd IDs from 1 to 10049, 5025 lines in all. The 25 odd IDs above 9999 arrive while all 10000
    // rows are still held, because removal waits for EndTransfer. They therefore find no room,
    // which leaves exactly the 5000 odd rows below 10000.
    for (int i = 1; i < 10050; i += 2)
        odd += "id" + QByteArray::number(i) + "~S~C~10.0.0.1~0/8~Online~\n";
    Reply(model, {odd});
    ASSERT_EQ(model.rowCount(), 5000);
    for (int r = 0; r < model.rowCount(); ++r) {
        // After the even rows go, Node is renumbered to follow the row, 0 to 4999. The survivors
        // keep their old relative order, so row r holds id(2r + 1).
        ASSERT_EQ(model.serverAt(r)->Node, quint64(r));
        ASSERT_EQ(model.serverAt(r)->ID, "id" + QString::number(2 * r + 1));
    }
    // The full body again. The 5000 odd rows are updated in place, and the even IDs fill the 5000
    // free places in reply order from id0 up to id9998. That puts id0 at row 5000, and id10000
    // onwards again find no room.
    Reply(model, {body(0, 10050)});
    EXPECT_EQ(model.rowCount(), ServerListModel::kMaxRows);
    EXPECT_EQ(model.serverAt(5000)->ID, "id0"); // new rows at the end
}

namespace {

// Each server as "ID" followed by its matches' rows, "  TEXT -> WATCH", in display order.
QStringList Tree(const ServerListModel& model)
{
    QStringList lines;
    for (int r = 0; r < model.rowCount(); ++r) {
        // Column 0 of a top-level row is the server. Its child rows are that server's past
        // matches.
        const QModelIndex server = model.index(r, 0);
        // watchTarget of a server row is its address. For a match row, it is a link built from the
        // server's address and the match ID, as the expected lines show.
        lines << model.serverAt(r)->ID + " -> " + model.watchTarget(server);
        for (int c = 0; c < model.rowCount(server); ++c) {
            const QModelIndex match = model.index(c, 0, server);
            // Each match row must report its server row as parent; the model tester also relies on
            // this link.
            EXPECT_EQ(match.parent(), server);
            lines << "  " + match.data().toString() + " -> " + model.watchTarget(match);
        }
    }
    return lines;
}

} // namespace

TEST(ServerListModel, PastMatchesAreTheRowsUnderTheirServer)
{
    // alpha has no line end, so each step appends its match field and closing ~ before ending the
    // line.
    const QByteArray alpha = "a~Alpha~CamA~10.0.0.1:5000~1/8~Online~";
    const QByteArray bravo = "b~Bravo~CamB~10.0.0.2~0/8~Offline~\n";
    // A match entry is dot-separated: ID, end time in seconds, two more numbers, then the camera
    // name. In the name, %2E decodes to a dot and %2C to a comma before display.
    const QString dr = "  \u21B3 Dr. Who, live \u2014 ended 2025-12-14 11:20 UTC -> ovt://10.0.0.1:5000/match/m2";
    // m1 has nothing after its last dot, so the row shows a placeholder text in place of a camera
    // name.
    const QString unnamed = "  \u21B3 (no camera name) \u2014 ended 2025-12-14 08:13 UTC -> ovt://10.0.0.1:5000/match/m1";
    const QString semi = "  \u21B3 Semi \u2014 ended 2025-12-14 13:46 UTC -> ovt://10.0.0.1:5000/match/m3";
    // Step three shows the match field's limits. The entry whose ID is x! is dropped, only the
    // first five valid entries are kept in the order given (E is cut), and the extra junk field
    // after the match field is ignored. Steps four and six trim bravo's newline so a match field
    // can follow it.
    const struct {
        const char* what;
        QByteArray body;
        QStringList tree;
    } steps[] = {
        {"two matches under the first server, none under the second",
         alpha + "m2.1765711200.1834.4404019.Dr%2E Who%2C live,m1.1765700000.1.100.~\n" + bravo,
         {"a -> 10.0.0.1:5000", dr, unnamed, "b -> 10.0.0.2"}},
        {"a new match first, the oldest gone", alpha + "m3.1765720000.60.2048.Semi,m2.1765711200.1834.4404019.Dr. Who%2C live~\n" + bravo,
         {"a -> 10.0.0.1:5000", semi, dr, "b -> 10.0.0.2"}},
        {"malformed ones dropped, five at most, what follows the field ignored",
         alpha + "x!.1.1.1.bad,m3.1765720000.60.2048.Semi,a.1.1.1.A,b.1.1.1.B,c.1.1.1.C,d.1.1.1.D,e.1.1.1.E~junk~\n" + bravo,
         {"a -> 10.0.0.1:5000", semi, "  \u21B3 A \u2014 ended 1970-01-01 00:00 UTC -> ovt://10.0.0.1:5000/match/a",
          "  \u21B3 B \u2014 ended 1970-01-01 00:00 UTC -> ovt://10.0.0.1:5000/match/b",
          "  \u21B3 C \u2014 ended 1970-01-01 00:00 UTC -> ovt://10.0.0.1:5000/match/c",
          "  \u21B3 D \u2014 ended 1970-01-01 00:00 UTC -> ovt://10.0.0.1:5000/match/d", "b -> 10.0.0.2"}},
        {"the matches move to the other server", alpha + "\n" + bravo.trimmed() + "m1.1765700000.1.100.~\n",
         {"a -> 10.0.0.1:5000", "b -> 10.0.0.2",
          "  \u21B3 (no camera name) \u2014 ended 2025-12-14 08:13 UTC -> ovt://10.0.0.2/match/m1"}},
        {"a server goes with its matches", alpha + "\n", {"a -> 10.0.0.1:5000"}},
        {"a server that appears with matches", alpha + "\n" + bravo.trimmed() + "m1.1765700000.1.100.~\n",
         {"a -> 10.0.0.1:5000", "b -> 10.0.0.2",
          "  \u21B3 (no camera name) \u2014 ended 2025-12-14 08:13 UTC -> ovt://10.0.0.2/match/m1"}},
        {"an empty body empties the list", "", {}},
    };
    ServerListModel model;
    orv::viewer::ServerSortModel sorted;
    sorted.setSourceModel(&model);
    // Sorting by users, descending, puts the proxy's order at odds with the model's. Every insert,
    // removal and move of server and match rows must then map correctly through the proxy.
    sorted.sort(ServerListModel::TCUsers, Qt::DescendingOrder);
    // Checks every change the model reports, through a sorting proxy as the window has it.
    QAbstractItemModelTester modelTester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // Fatal mode turns any inconsistent change signal from the proxy into a test failure at once.
    QAbstractItemModelTester proxyTester(&sorted, QAbstractItemModelTester::FailureReportingMode::Fatal);
    for (const auto& step : steps) {
        Reply(model, {step.body});
        // Tree reads the source model, so the expected order is the model's own order, not the
        // sorted one.
        EXPECT_EQ(Tree(model), step.tree) << step.what;
    }
}

// Watch on a match's row hands its link on, on a server's row the address;
// matches show open under their server, one line across the columns.
TEST(ServerList, WatchOnAPastMatchHandsItsLinkOn)
{
    // The window is built alone; its model is fed directly below, without any directory.
    orv::viewer::TFServers window;
    QStringList addresses, links;
    // watch carries a server's address and watchLink a match's link; each list collects what its
    // signal sent.
    QObject::connect(&window, &orv::viewer::TFServers::watch, [&](const QString& a) { addresses << a; });
    QObject::connect(&window, &orv::viewer::TFServers::watchLink, [&](const QString& l) { links << l; });
    Reply(window.model(), {"a~Alpha~CamA~10.0.0.1:5000~1/8~Online~m2.1765711200.1834.4404019.Final~\n"
                           "b~Bravo~CamB~10.0.0.2~0/8~Offline~\n"});
    QTreeView* view = window.TServers;
    // Indexes come from the view's own model, the one the window sorts through, not from the
    // source model.
    const QModelIndex alpha = view->model()->index(0, 0);
    ASSERT_EQ(view->model()->rowCount(alpha), 1);
    EXPECT_TRUE(view->isExpanded(alpha));
    // The match row spans from column 0 across all columns, drawn as one line.
    EXPECT_TRUE(view->isFirstColumnSpanned(0, alpha));

    // Watch and a double-click on the same match row each hand on its link, so two links are
    // collected.
    view->setCurrentIndex(view->model()->index(0, 0, alpha));
    window.BWatch->click();
    emit view->doubleClicked(view->currentIndex());
    // Top-level row 1 is b, which has no matches, so Watch sends its address instead of a link.
    view->setCurrentIndex(view->model()->index(1, 0));
    window.BWatch->click();
    EXPECT_EQ(links, (QStringList{"ovt://10.0.0.1:5000/match/m2", "ovt://10.0.0.1:5000/match/m2"}));
    EXPECT_EQ(addresses, QStringList{"10.0.0.2"});

    // Sorted by a column, the matches stay under their server.
    view->sortByColumn(ServerListModel::TCServer, Qt::DescendingOrder);
    const QModelIndex first = view->model()->index(0, 0);
    EXPECT_EQ(view->model()->rowCount(first), 0); // Bravo
    const QModelIndex second = view->model()->index(1, 0);
    ASSERT_EQ(view->model()->rowCount(second), 1);
    EXPECT_TRUE(view->isExpanded(second));
    EXPECT_TRUE(view->model()->index(0, 0, second).data().toString().contains("Final"));
}
