#include "ServerListModel.h"

#include <QBrush>
#include <QColor>

#include <algorithm>

namespace orv::viewer {
namespace {

bool IdLess(const QString& a, const QString& b)
{
    return QString::compare(a, b, Qt::CaseInsensitive) < 0;
}

// The text before the first "~", the line continuing after it; without a "~"
// the field is empty and the line stays as it is.
QString TakeField(QByteArray& line)
{
    const qsizetype tilde = line.indexOf('~');
    if (tilde < 0)
        return {};
    const QString field = QString::fromUtf8(line.left(tilde));
    line.remove(0, tilde + 1);
    return field;
}

} // namespace

ServerListModel::ServerListModel(QObject* parent) : QAbstractTableModel(parent) {}

void ServerListModel::setIcons(QIcon offline, QIcon online)
{
    offline_ = std::move(offline);
    online_ = std::move(online);
}

void ServerListModel::StartTransfer()
{
    for (TServer& s : gServers)
        s.Stale = true;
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
    if (partial_.size() > kMaxLine) {
        partial_.clear();
        discarding_ = true;
    }
}

void ServerListModel::EndTransfer()
{
    partial_.clear();
    discarding_ = false;
    for (auto it = gServers.end(); it != gServers.begin();) {
        --it;
        if (!it->Stale)
            continue;
        const auto row = std::find(rows_.begin(), rows_.end(), it->Node);
        if (row != rows_.end()) {
            const int r = static_cast<int>(row - rows_.begin());
            beginRemoveRows({}, r, r);
            rows_.erase(row);
            endRemoveRows();
        }
        it = gServers.erase(it);
    }
}

std::vector<TServer>::iterator ServerListModel::Find(const QString& id)
{
    const auto it = std::lower_bound(gServers.begin(), gServers.end(), id,
                                     [](const TServer& s, const QString& key) { return IdLess(s.ID, key); });
    if (it != gServers.end() && QString::compare(it->ID, id, Qt::CaseInsensitive) == 0)
        return it;
    return gServers.end();
}

void ServerListModel::TakeLine(const QByteArray& text)
{
    QByteArray line = text;
    QString fields[6];
    for (int i = 0; i < 5; ++i)
        fields[i] = TakeField(line);
    fields[5] = TakeField(line); // the rest after the sixth "~" is ignored

    auto it = Find(fields[0]);
    if (it == gServers.end()) {
        TServer server;
        server.ID = fields[0];
        server.Node = nextNode_++;
        const auto at = std::lower_bound(gServers.begin(), gServers.end(), server.ID,
                                         [](const TServer& s, const QString& key) { return IdLess(s.ID, key); });
        it = gServers.insert(at, server);
        const int row = static_cast<int>(rows_.size());
        beginInsertRows({}, row, row);
        rows_.push_back(server.Node);
        endInsertRows();
    }
    it->Stale = false;
    it->ID = fields[0];
    it->ServerName = fields[1];
    it->CameraName = fields[2];
    it->IP = fields[3];
    it->Users = fields[4];
    it->Status = fields[5];
    const auto row = std::find(rows_.begin(), rows_.end(), it->Node);
    const int r = static_cast<int>(row - rows_.begin());
    emit dataChanged(index(r, 0), index(r, ColumnCount - 1));
}

const TServer* ServerListModel::serverAt(int row) const
{
    if (row < 0 || row >= static_cast<int>(rows_.size()))
        return nullptr;
    const quint64 node = rows_[static_cast<std::size_t>(row)];
    const auto it = std::find_if(gServers.begin(), gServers.end(), [&](const TServer& s) { return s.Node == node; });
    return it == gServers.end() ? nullptr : &*it;
}

int ServerListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ServerListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ServerListModel::data(const QModelIndex& index, int role) const
{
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
