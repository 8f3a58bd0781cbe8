// The server list's model fed with directory replies piece by piece.
#include <gtest/gtest.h>

#include <QStringList>

#include "ServerListModel.h"

using orv::viewer::ServerListModel;
using orv::viewer::TServer;

namespace {

// Each row as "ID|Server column|Camera|Users|Status|icon", in display order.
QStringList Rows(const ServerListModel& model)
{
    QStringList rows;
    for (int r = 0; r < model.rowCount(); ++r) {
        const auto* s = model.serverAt(r);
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

void Reply(ServerListModel& model, const QList<QByteArray>& pieces)
{
    model.StartTransfer();
    for (const QByteArray& piece : pieces)
        model.Transfer(piece);
    model.EndTransfer();
}

const QByteArray kThree = "a~Alpha~CamA~10.0.0.1~1/8~Online~\n"
                          "b~Bravo~CamB~10.0.0.2:4000~0/8~Offline~\n"
                          "c~Charlie~CamC~10.0.0.3~5/500~Online~\r\n";

} // namespace

TEST(ServerListModel, RepliesInTurn)
{
    struct Step {
        const char* what;
        QByteArray body;
        QStringList rows;
    };
    const QStringList three{"a|Alpha [10.0.0.1]|CamA|1/8|Online|1", "b|Bravo [10.0.0.2:4000]|CamB|0/8|Offline|0",
                            "c|Charlie [10.0.0.3]|CamC|5/500|Online|1"};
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
        Reply(model, {step.body});
        EXPECT_EQ(Rows(model), step.rows) << step.what;
    }
}

TEST(ServerListModel, EntriesAreOrderedByIdWithoutRegardToCase)
{
    ServerListModel model;
    Reply(model, {"b~B~~~~~\nA~A~~~~~\nc~C~~~~~\na~A2~~~~~\n"});
    QStringList ids;
    for (const TServer* s : model.servers())
        ids << s->ID;
    EXPECT_EQ(ids, (QStringList{"a", "b", "c"})); // "a" updated the entry "A"
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.serverAt(1)->ServerName, "A2"); // rows keep their first order
}

TEST(ServerListModel, ALineSplitAtEveryPositionIsKept)
{
    for (qsizetype at = 0; at <= kThree.size(); ++at) {
        ServerListModel model;
        Reply(model, {kThree.left(at), kThree.mid(at)});
        ASSERT_EQ(model.rowCount(), 3) << "split at " << at;
        EXPECT_EQ(model.serverAt(1)->IP, "10.0.0.2:4000") << "split at " << at;
        EXPECT_EQ(model.serverAt(2)->Status, "Online") << "split at " << at;
    }
    // One byte at a time.
    ServerListModel model;
    QList<QByteArray> bytes;
    for (char c : kThree)
        bytes << QByteArray(1, c);
    Reply(model, bytes);
    EXPECT_EQ(model.rowCount(), 3);
}

TEST(ServerListModel, AnUnfinishedRequestRemovesNothing)
{
    ServerListModel model;
    Reply(model, {kThree});
    model.StartTransfer();
    model.Transfer("a~Alpha~CamA~10.0.0.1~2/8~Online~\n");
    // The reply broke off: no end of the body.
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.serverAt(0)->Users, "2/8");
}

TEST(ServerListModel, AnOverlongLineIsDroppedAndTheNextOneKept)
{
    ServerListModel model;
    model.StartTransfer();
    model.Transfer(QByteArray(ServerListModel::kMaxLine + 10, 'x'));
    model.Transfer(QByteArray(100, 'y') + "\nb~Bravo~CamB~10.0.0.2~0/8~Online~\n");
    model.EndTransfer();
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.serverAt(0)->ID, "b");
}

// A directory cannot grow the viewer without bound; rows that go make room.
TEST(ServerListModel, KeepsAtMostTenThousandRows)
{
    auto body = [](int from, int to) {
        QByteArray text;
        for (int i = from; i < to; ++i)
            text += "id" + QByteArray::number(i) + "~S~C~10.0.0.1~0/8~Online~\n";
        return text;
    };
    ServerListModel model;
    Reply(model, {body(0, 10050)});
    ASSERT_EQ(model.rowCount(), ServerListModel::kMaxRows);
    EXPECT_EQ(model.serverAt(ServerListModel::kMaxRows - 1)->ID, "id9999");
    EXPECT_EQ(model.servers().size(), std::size_t(ServerListModel::kMaxRows));

    // Every other row goes, then the next reply fills up again.
    QByteArray odd;
    for (int i = 1; i < 10050; i += 2)
        odd += "id" + QByteArray::number(i) + "~S~C~10.0.0.1~0/8~Online~\n";
    Reply(model, {odd});
    ASSERT_EQ(model.rowCount(), 5000);
    for (int r = 0; r < model.rowCount(); ++r) {
        ASSERT_EQ(model.serverAt(r)->Node, quint64(r));
        ASSERT_EQ(model.serverAt(r)->ID, "id" + QString::number(2 * r + 1));
    }
    Reply(model, {body(0, 10050)});
    EXPECT_EQ(model.rowCount(), ServerListModel::kMaxRows);
    EXPECT_EQ(model.serverAt(5000)->ID, "id0"); // new rows at the end
}
