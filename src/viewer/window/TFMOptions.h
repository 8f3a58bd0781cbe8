// The options drop-down of the main window, with the product name on a band
// down its left edge.
#pragma once

#include <QAction>
#include <QMenu>

namespace orv::viewer {

class TFMOptions : public QMenu {
    Q_OBJECT

public:
    static constexpr int kBandWidth = 22;

    explicit TFMOptions(QWidget* parent = nullptr);

    // Checks the radio item of the delay (3 or 10 seconds).
    void ShowLatency(int seconds);

    QAction* MMChange;
    QAction* MMMakeOrvanta;
    QAction* MM3Sec;
    QAction* MM10Sec;
    QAction* MMAbout;
    QAction* MMClose;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace orv::viewer
