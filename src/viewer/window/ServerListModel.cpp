/*
 * Holds the directory's relay list as a two-level Qt model. Each reply must arrive as
 * StartTransfer, then any number of Transfer pieces, then EndTransfer. StartTransfer marks every
 * entry stale, Transfer cuts the pieces into lines for TakeLine, which updates or appends entries
 * and clears their mark, and EndTransfer removes what is still stale. Entries live in a map keyed
 * by folded ID, rows_ points into the map's nodes, and each entry's Node is its row. A match row's
 * internal pointer is its server.
 */
#include "ServerListModel.h"

#include <QBrush>
#include <QColor>
#include <QDateTime>
#include <QTimeZone>

#include <algorithm>

namespace orv::viewer {
namespace {

// IDs that differ only in letter case name one entry.
QString Key(const QString& id)
{
    // The folded ID is the map key, so lookups and the map's order ignore letter case.
    return id.toCaseFolded();
}

// The text before the first "~", the line continuing after it; without a "~"
// the field is empty and the line stays as it is.
QString TakeField(QByteArray& line)
{
    // For "a~b~rest" the field is "a" and the line becomes "b~rest"; without a tilde the line is
    // left whole, so every later field also comes out empty.
    const qsizetype tilde = line.indexOf('~');
    if (tilde < 0)
        return {};
    const QString field = QString::fromUtf8(line.left(tilde));
    line.remove(0, tilde + 1);
    return field;
}

} // namespace

ServerListModel::ServerListModel(QObject* parent) : QAbstractItemModel(parent) {}

void ServerListModel::setIcons(QIcon offline, QIcon online)
{
    offline_ = std::move(offline);
    online_ = std::move(online);
}

void ServerListModel::StartTransfer()
{
    // TakeLine clears the mark on each entry the reply repeats; EndTransfer removes the rest.
    for (auto& [key, s] : gServers)
        s.Stale = true;
    // Drops any unfinished line left over from an earlier reply.
    partial_.clear();
    discarding_ = false;
}

void ServerListModel::Transfer(const QByteArray& piece)
{
    qsizetype from = 0;
    for (;;) {
        const qsizetype newline = piece.indexOf('\n', from);
        if (newline < 0)
            break;
        // The previous piece ended inside an overlong line: its tail, up to this line feed, is
        // skipped instead of taken.
        if (discarding_)
            discarding_ = false;
        else
            TakeLine(partial_ + piece.mid(from, newline - from));
        partial_.clear();
        from = newline + 1;
    }
    // A line split over two pieces waits for the rest of it.
    if (!discarding_)
        partial_ += piece.mid(from);
    // Once pending text passes kMaxLine (65536 bytes), it is dropped and the rest up to the next
    // line feed is skipped.
    if (partial_.size() > kMaxLine) {
        partial_.clear();
        discarding_ = true;
    }
}

void ServerListModel::EndTransfer()
{
    // A last line without a line feed is never taken: it is cleared here.
    partial_.clear();
    discarding_ = false;
    // Stale rows go in runs from the last row up, so that each removal leaves
    // the rows above it where they are; then the survivors are renumbered once.
    bool removed = false;
    // Rows A, B*, C*, D, E* (stale marked *) go as {4}, then {1..2}, leaving A and D, which are
    // renumbered to 0 and 1.
    for (int last = static_cast<int>(rows_.size()) - 1; last >= 0;) {
        if (!rows_[static_cast<std::size_t>(last)]->Stale) {
            --last;
            continue;
        }
        int first = last;
        while (first > 0 && rows_[static_cast<std::size_t>(first - 1)]->Stale)
            --first;
        beginRemoveRows({}, first, last);
        for (int r = first; r <= last; ++r)
            gServers.erase(Key(rows_[static_cast<std::size_t>(r)]->ID));
        rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
        endRemoveRows();
        removed = true;
        last = first - 1;
    }
    if (removed) {
        for (std::size_t r = 0; r < rows_.size(); ++r)
            rows_[r]->Node = r;
    }
}

void ServerListModel::TakeLine(const QByteArray& text)
{
    QByteArray line = text;
    // The six fields in order are ID, server name, camera name, address, users and status; missing
    // ones come out empty.
    QString fields[6];
    for (int i = 0; i < 6; ++i)
        fields[i] = TakeField(line);
    // A seventh field holds the past matches; the rest is ignored.
    const qsizetype tilde = line.indexOf('~');
    std::vector<ListedMatch> matches =
        tilde < 0 ? std::vector<ListedMatch>() : ParseListedMatches(QByteArrayView(line).first(tilde));

    const QString key = Key(fields[0]);
    auto it = gServers.find(key);
    if (it == gServers.end()) {
        // The cap applies only to new IDs; entries already shown keep being updated.
        if (static_cast<int>(rows_.size()) >= kMaxRows)
            return;
        const int row = static_cast<int>(rows_.size());
        beginInsertRows({}, row, row);
        // std::map nodes never move, so the pointer kept in rows_ stays valid through later
        // inserts and erases of other entries.
        it = gServers.emplace(key, TServer{}).first;
        it->second.Node = static_cast<quint64>(row);
        rows_.push_back(&it->second);
        endInsertRows();
    }
    TServer& s = it->second;
    s.Stale = false;
    // The ID keeps the letter case of its latest line, while the key stays folded.
    s.ID = fields[0];
    s.ServerName = fields[1];
    s.CameraName = fields[2];
    s.IP = fields[3];
    s.Users = fields[4];
    s.Status = fields[5];
    const int r = static_cast<int>(s.Node);
    // The whole row is reported changed even when no field differs.
    emit dataChanged(index(r, 0), index(r, ColumnCount - 1));
    SetMatches(s, std::move(matches));
}

void ServerListModel::SetMatches(TServer& s, std::vector<ListedMatch> matches)
{
    const QModelIndex parent = index(static_cast<int>(s.Node), 0);
    const int had = static_cast<int>(s.Matches.size());
    const int has = static_cast<int>(matches.size());
    // The order is shrink, then update the shared prefix, then append, so the row count is right
    // at each begin/end pair. With 5 matches before and 3 now, rows 3..4 go and rows 0..2 are
    // compared.
    if (has < had) {
        beginRemoveRows(parent, has, had - 1);
        s.Matches.resize(static_cast<std::size_t>(has));
        endRemoveRows();
    }
    const int kept = std::min(had, has);
    bool changed = false;
    for (int i = 0; i < kept; ++i) {
        auto& m = s.Matches[static_cast<std::size_t>(i)];
        if (!(m == matches[static_cast<std::size_t>(i)])) {
            m = matches[static_cast<std::size_t>(i)];
            changed = true;
        }
    }
    // changed can be true only when kept > 0, so the range is never empty.
    if (changed)
        emit dataChanged(index(0, 0, parent), index(kept - 1, ColumnCount - 1, parent));
    if (has > had) {
        beginInsertRows(parent, had, has - 1);
        s.Matches.insert(s.Matches.end(), matches.begin() + had, matches.end());
        endInsertRows();
    }
}

// Walks the map, so the result is in ID order, not in row order.
std::vector<const TServer*> ServerListModel::servers() const
{
    std::vector<const TServer*> out;
    out.reserve(gServers.size());
    for (const auto& [key, s] : gServers)
        out.push_back(&s);
    return out;
}

const TServer* ServerListModel::serverAt(int row) const
{
    if (row < 0 || row >= static_cast<int>(rows_.size()))
        return nullptr;
    return rows_[static_cast<std::size_t>(row)];
}

QString ServerListModel::watchTarget(const QModelIndex& index) const
{
    // A child index: its row picks the match, and the server's address builds its link.
    if (const TServer* s = parentOf(index))
        return index.row() < static_cast<int>(s->Matches.size())
                   ? MatchLink(s->IP, s->Matches[static_cast<std::size_t>(index.row())].id)
                   : QString();
    const TServer* s = index.isValid() ? serverAt(index.row()) : nullptr;
    return s ? s->IP : QString();
}

QString ServerListModel::MatchText(const ListedMatch& m)
{
    // ended is seconds since the epoch, shown in UTC; 0 gives "1970-01-01 00:00".
    const QString when =
        QDateTime::fromSecsSinceEpoch(m.ended, QTimeZone::utc()).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    return QStringLiteral("\u21B3 ") + (m.camera.isEmpty() ? QStringLiteral("(no camera name)") : m.camera) +
           QStringLiteral(" \u2014 ended ") + when + QStringLiteral(" UTC");
}

// A server's row has no pointer; a match's row points at its server, which
// stays where it is in the map while it is listed.
const TServer* ServerListModel::parentOf(const QModelIndex& index) const
{
    // Top-level indexes are made without a pointer, so this is null for a server's row.
    return index.isValid() ? static_cast<const TServer*>(index.constInternalPointer()) : nullptr;
}

QModelIndex ServerListModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column < 0 || column >= ColumnCount || row < 0)
        return {};
    if (!parent.isValid())
        return row < static_cast<int>(rows_.size()) ? createIndex(row, column) : QModelIndex();
    // Only two levels: a match's index never has children.
    if (parentOf(parent))
        return {}; // a match has no rows of its own
    const TServer* s = serverAt(parent.row());
    if (!s || row >= static_cast<int>(s->Matches.size()))
        return {};
    // The server pointer is stored in the child index; parent() reads its Node to rebuild the
    // parent index.
    return createIndex(row, column, s);
}

QModelIndex ServerListModel::parent(const QModelIndex& child) const
{
    const TServer* s = parentOf(child);
    return s ? createIndex(static_cast<int>(s->Node), 0) : QModelIndex();
}

int ServerListModel::rowCount(const QModelIndex& parent) const
{
    if (!parent.isValid())
        return static_cast<int>(rows_.size());
    // Only column 0 of a server row has children.
    if (parentOf(parent) || parent.column() != 0)
        return 0;
    const TServer* s = serverAt(parent.row());
    return s ? static_cast<int>(s->Matches.size()) : 0;
}

int ServerListModel::columnCount(const QModelIndex&) const
{
    return ColumnCount;
}

QVariant ServerListModel::data(const QModelIndex& index, int role) const
{
    if (const TServer* parent = parentOf(index)) {
        if (index.row() >= static_cast<int>(parent->Matches.size()))
            return {};
        const ListedMatch& m = parent->Matches[static_cast<std::size_t>(index.row())];
        switch (role) {
        case Qt::DisplayRole:
            return index.column() == TCServer ? MatchText(m) : QVariant();
        case Qt::ForegroundRole:
            return QBrush(QColor(150, 200, 140));
        case Qt::ToolTipRole:
            // Sizes are rounded up to whole KiB: 1 byte shows 1, 1024 shows 1, and 1025 shows 2.
            return QStringLiteral("%1 frames, %2 KiB. Watch: %3")
                .arg(m.frames)
                .arg((m.bytes + 1023) / 1024)
                .arg(MatchLink(parent->IP, m.id));
        default: return {};
        }
    }
    const TServer* s = serverAt(index.row());
    if (!s)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case TCServer: return s->ServerName + QStringLiteral(" [") + s->IP + ']';
        case TCCamera: return s->CameraName;
        case TCUsers: return s->Users;
        case TCStatus: return s->Status;
        default: return {};
        }
    case Qt::DecorationRole:
        if (index.column() == TCServer)
            return s->online() ? online_ : offline_;
        return {};
    case Qt::ForegroundRole:
        if (index.column() == TCUsers)
            return QBrush(QColor(255, 80, 80));
        return {};
    case Qt::ToolTipRole:
        if (index.column() == TCServer)
            return s->ServerName + QStringLiteral(" [") + s->IP + ']';
        return {};
    default: return {};
    }
}

QVariant ServerListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Only horizontal display text has a header; every other role or orientation gets an empty
    // value.
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case TCServer: return QStringLiteral("Server");
    case TCCamera: return QStringLiteral("Camera");
    case TCUsers: return QStringLiteral("Users");
    case TCStatus: return QStringLiteral("Status");
    default: return {};
    }
}

} // namespace orv::viewer
