// The server list: the directory's relay servers, refreshed every 3 seconds
// while the window is shown, each with the past matches it keeps under it;
// "Watch" hands the chosen server's address, or the chosen match's link, on.
#pragma once

#include <QHeaderView>
#include <QNetworkAccessManager>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <QTreeView>
#include <QUrl>

#include "ServerListModel.h"
#include "SkinWidgets.h"

class QNetworkReply;

namespace orv::viewer {

// Sorts the servers by the column clicked; a server's past matches stay
// newest first under it.
class ServerSortModel : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
};

class TFServers : public SkinnedWindow {
    Q_OBJECT

public:
    static constexpr int kWidth = 358;
    static constexpr int kHeight = 254;
    static constexpr int kRefreshMs = 3000;
    // A directory that has not answered by then is given up until the next tick.
    static constexpr int kRequestTimeoutMs = 15000;

    explicit TFServers(QWidget* parent = nullptr);
    ~TFServers() override;

    // The directory's address; "?todo=view" is added to it.
    void setDirectory(const QUrl& directory) { directory_ = directory; }
    void setFontFamily(const QString& family);

    void RequestServerList();
    void WatchServer();
    bool listBusy() const { return gListBusy; }
    // How many list requests were started (for the busy rule's tests).
    int requestsStarted() const { return requestsStarted_; }

    // Window position and the column layout, in the settings group FServers.
    void SaveLayout() const;
    void RestoreLayout();

    ServerListModel& model() { return model_; }
    QTreeView* TServers;
    LinkButton* BWatch;
    LinkButton* BClose2;
    GlyphButton* BClose;
    QTimer TRefresh;

signals:
    // The address of the server chosen to watch.
    void watch(const QString& address);
    // The link of the past match chosen to watch: "ovt://host:port/match/<id>".
    void watchLink(const QString& link);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintContent(QPainter& painter) override;

private:
    void onPiece(QNetworkReply* reply);
    void onFinished(QNetworkReply* reply);

    QUrl directory_;
    ServerListModel model_;
    ServerSortModel proxy_;
    QNetworkAccessManager http_;
    bool gListBusy = false;
    bool bodyStarted_ = false;
    int requestsStarted_ = 0;
};

} // namespace orv::viewer
