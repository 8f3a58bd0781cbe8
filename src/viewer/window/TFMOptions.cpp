/*
 * Builds the options menu: two file actions, an exclusive pair of delay choices with 3 seconds
 * checked at first, then About and Exit, each given an object name. The style sheet pads the
 * menu's left side by the band width, and paintEvent draws the green band and the vertical product
 * name into that padding after the menu itself has painted.
 */
#include "TFMOptions.h"

#include <QActionGroup>
#include <QPainter>

#include "Skin.h"

namespace orv::viewer {

TFMOptions::TFMOptions(QWidget* parent) : QMenu(parent)
{
    setObjectName(QStringLiteral("FMOptions"));
    MMChange = addAction(QStringLiteral("Change Tribes directory ..."));
    MMChange->setObjectName(QStringLiteral("MMChange"));
    MMMakeOrvanta = addAction(QStringLiteral("Make Orvanta.exe ..."));
    MMMakeOrvanta->setObjectName(QStringLiteral("MMMakeOrvanta"));
    addSeparator();
    // The group is owned by the menu and makes checking one delay uncheck the other.
    auto* delays = new QActionGroup(this);
    delays->setExclusive(true);
    MM3Sec = addAction(QStringLiteral("3 second delay (xDSL, Cable)"));
    MM3Sec->setObjectName(QStringLiteral("MM3Sec"));
    MM10Sec = addAction(QStringLiteral("10 second delay (56K modems)"));
    MM10Sec->setObjectName(QStringLiteral("MM10Sec"));
    for (QAction* a : {MM3Sec, MM10Sec}) {
        a->setCheckable(true);
        delays->addAction(a);
    }
    MM3Sec->setChecked(true);
    addSeparator();
    MMAbout = addAction(QStringLiteral("&About Orvanta"));
    MMAbout->setObjectName(QStringLiteral("MMAbout"));
    MMClose = addAction(QStringLiteral("&Exit"));
    MMClose->setObjectName(QStringLiteral("MMClose"));

    // A left padding of kBandWidth + 1, 23 pixels, clears the band and the 1-pixel border, so the
    // items start right of the band.
    setStyleSheet(QStringLiteral(
                      "QMenu { background: #000; color: #00ff00; border: 1px solid #4a5a4a; padding: 3px 3px 3px %1px; }"
                      "QMenu::item { padding: 4px 18px 4px 24px; background: transparent; }"
                      "QMenu::item:checkable { padding-left: 19px; }"
                      "QMenu::item:selected { background: #005a00; color: #eaffea; }"
                      "QMenu::item:disabled { color: #4a5a4a; }"
                      "QMenu::separator { height: 1px; background: #2c3a2c; margin: 3px 6px; }"
                      "QMenu::indicator { width: 9px; height: 9px; left: 6px; }"
                      "QMenu::indicator:exclusive:unchecked { border: 1px solid #3f6a3f; border-radius: 5px; "
                      "  background: #000; }"
                      "QMenu::indicator:exclusive:checked { border: 1px solid #7cfc00; border-radius: 5px; "
                      "  background: qradialgradient(cx:0.5, cy:0.5, radius:0.5, fx:0.4, fy:0.4, "
                      "  stop:0 #d8ffb0, stop:0.6 #3fd000, stop:1 #1a5a00); }")
                      .arg(kBandWidth + 1));
}

void TFMOptions::ShowLatency(int seconds)
{
    (seconds == 10 ? MM10Sec : MM3Sec)->setChecked(true);
}

void TFMOptions::paintEvent(QPaintEvent* event)
{
    // The menu paints first, so the band drawn next lies over its left padding.
    QMenu::paintEvent(event);
    QPainter painter(this);
    // Inside the 1-pixel border on the top, bottom and left.
    const QRect band(1, 1, kBandWidth, height() - 2);
    QLinearGradient fill(band.topLeft(), band.topRight());
    fill.setColorAt(0, QColor(22, 44, 14));
    fill.setColorAt(1, QColor(10, 22, 6));
    painter.fillRect(band, fill);
    painter.setPen(QColor(124, 252, 0, 90));
    painter.drawLine(band.topRight(), band.bottomRight());
    // The product name, bottom to top, in two colours.
    QFont font = this->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() + 2);
    painter.setFont(font);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // After the turn by -90 degrees the text runs upward and its glyphs rise to the left, so the
    // baseline sits half an ascent right of the band's centre to centre the letters; for a band at
    // x 1 that is 12 + ascent / 2 - 1, starting 8 pixels above the bottom.
    painter.translate(band.left() + band.width() / 2.0 + painter.fontMetrics().ascent() / 2.0 - 1, band.bottom() - 8);
    painter.rotate(-90);
    const QString first = QStringLiteral("Orv");
    const QString second = QStringLiteral("anta");
    painter.setPen(QColor(124, 252, 0));
    painter.drawText(0, 0, first);
    painter.setPen(QColor(230, 236, 230));
    // The second part starts where the first ends, on the same baseline.
    painter.drawText(painter.fontMetrics().horizontalAdvance(first), 0, second);
}

} // namespace orv::viewer
