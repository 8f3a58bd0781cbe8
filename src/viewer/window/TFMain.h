// The viewer's main window: a small frameless skinned window that shows what
// the session reports and passes the user's commands on. It holds no state of
// the connection itself.
#pragma once

#include <QComboBox>
#include <QString>
#include <QStringList>

#include "CatchUp.h"
#include "FrameRate.h"
#include "SkinWidgets.h"

namespace orv::viewer {

class TFMain : public SkinnedWindow {
    Q_OBJECT

public:
    static constexpr int kWidth = 295;
    static constexpr int kHeight = 314;

    explicit TFMain(QWidget* parent = nullptr);

    // What the session reports.
    void SetStatus(const QString& text);
    void ShowConnected(bool connected);
    void ShowUserCount(const QString& text);
    void ShowRate(const FrameRate& rate);
    // Waiting to reconnect: the lamp stays dark, the button offers to stop it.
    void ShowReconnecting();
    // The catch-up's bar beside the status text: how far, and how far behind live.
    void ShowCatchUp(const CatchUpProgress& progress);
    void HideCatchUp();

    // The address box: its text and its most-recent list.
    QString addressText() const;
    void setAddressText(const QString& text);
    void setRecentAddresses(const QStringList& recent);
    QStringList recentAddresses() const;

    // The font of the window and of the controls that show text.
    void SetFonts(const QString& family);

    QComboBox* CIP;
    LinkButton* BConnect;
    Lamp* LConnect;
    Panel* PStatus;
    ProgressPanel* PCatchUp;
    Panel* PKbps;
    LevelBar* VKBps;
    Panel* PCount;
    Lamp* V56K;
    Lamp* VISDN;
    LinkButton* BServers;
    LinkButton* MMOptions;
    GlyphButton* BClose;
    GlyphButton* BMinimize;
    QLabel* Label2;

signals:
    // Each text the status line shows, in order.
    void statusShown(const QString& text);
    void connectClicked();
    void serversClicked();
    void optionsClicked();
    void shown();
    void closing();

protected:
    void paintContent(QPainter& painter) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};

} // namespace orv::viewer
