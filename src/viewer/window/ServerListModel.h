// The directory's list of relay servers as the server list shows it. The
// entries are kept in the order of their ID (without regard to case); the rows
// keep the order in which servers first appeared, so a refresh moves nothing.
#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QIcon>
#include <QString>

#include <vector>

namespace orv::viewer {

struct TServer {
    QString ID;
    QString ServerName;
    QString CameraName;
    QString Users;
    QString IP;
    QString Status;
    quint64 Node = 0; // the entry's row
    bool Stale = false;

    bool online() const { return Status.toUpper().contains(QLatin1String("ONLINE")); }
};

class ServerListModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { TCServer, TCCamera, TCUsers, TCStatus, ColumnCount };
    // A line longer than this is not a directory's line; it is dropped.
    static constexpr qsizetype kMaxLine = 64 * 1024;

    explicit ServerListModel(QObject* parent = nullptr);

    // The icons of offline and online rows (images 0 and 1).
    void setIcons(QIcon offline, QIcon online);

    // One reply of the directory: its start, each piece of its body, its end.
    void StartTransfer();
    void Transfer(const QByteArray& piece);
    void EndTransfer();

    const std::vector<TServer>& servers() const { return gServers; }
    // The entry shown in `row`, or none.
    const TServer* serverAt(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    void TakeLine(const QByteArray& line);
    std::vector<TServer>::iterator Find(const QString& id);

    std::vector<TServer> gServers; // ordered by ID, case-insensitively
    std::vector<quint64> rows_;    // the node of each row, in display order
    quint64 nextNode_ = 1;
    QByteArray partial_; // a line not yet ended by its line feed
    bool discarding_ = false; // inside an overlong line
    QIcon offline_;
    QIcon online_;
};

} // namespace orv::viewer
