// The directory's list of relay servers as the server list shows it. The
// entries are kept in the order of their ID (without regard to case); the rows
// keep the order in which servers first appeared, so a refresh moves nothing.
// A reply of N lines costs O(N log N): entries are found in a tree, each
// knows its row, and the stale rows go in one pass. At most kMaxRows rows:
// a directory cannot make the viewer grow without bound. A relay's past
// matches are the child rows of its row, newest first.
#pragma once

#include <QAbstractItemModel>
#include <QByteArray>
#include <QIcon>
#include <QString>

#include <map>
#include <vector>

#include "DirectoryListing.h"

namespace orv::viewer {

struct TServer {
    QString ID;
    QString ServerName;
    QString CameraName;
    QString Users;
    QString IP;
    QString Status;
    std::vector<ListedMatch> Matches; // the child rows
    quint64 Node = 0; // the entry's row
    bool Stale = false;

    bool online() const { return Status.toUpper().contains(QLatin1String("ONLINE")); }
};

class ServerListModel : public QAbstractItemModel {
    Q_OBJECT

public:
    enum Column { TCServer, TCCamera, TCUsers, TCStatus, ColumnCount };
    // A line longer than this is not a directory's line; it is dropped.
    static constexpr qsizetype kMaxLine = 64 * 1024;
    // Servers past this many are not shown (new ones; those shown stay).
    static constexpr int kMaxRows = 10000;

    explicit ServerListModel(QObject* parent = nullptr);

    // The icons of offline and online rows (images 0 and 1).
    void setIcons(QIcon offline, QIcon online);

    // One reply of the directory: its start, each piece of its body, its end.
    void StartTransfer();
    void Transfer(const QByteArray& piece);
    void EndTransfer();

    // The entries in the order of their ID.
    std::vector<const TServer*> servers() const;
    // The entry shown in `row`, or none.
    const TServer* serverAt(int row) const;
    // What Watch opens for a row: a server's address, or a past match's link.
    QString watchTarget(const QModelIndex& index) const;

    // The text of a past match's row: "↳ CAMERA — ended 2025-12-14 11:20 UTC".
    static QString MatchText(const ListedMatch& match);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    void TakeLine(const QByteArray& line);
    void SetMatches(TServer& s, std::vector<ListedMatch> matches);
    // The server whose child `index` is; none for a server's own row.
    const TServer* parentOf(const QModelIndex& index) const;

    std::map<QString, TServer> gServers; // by ID case-folded: in the order of ID without regard to case
    std::vector<TServer*> rows_;         // display order; rows_[s->Node] == s
    QByteArray partial_; // a line not yet ended by its line feed
    bool discarding_ = false; // inside an overlong line
    QIcon offline_;
    QIcon online_;
};

} // namespace orv::viewer
