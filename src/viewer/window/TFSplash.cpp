/*
 * Builds the fixed-size splash and About dialog. It shows the rendered logo, the program name in
 * bold green, a notice with the version and build number, and an OK button that accepts the
 * dialog. The dialog is then centred on the primary screen's available area.
 */
#include "TFSplash.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

#include "Skin.h"

namespace orv::viewer {

TFSplash::TFSplash(const QString& versionText, int build, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setObjectName(QStringLiteral("FSplash"));
    setWindowTitle(QStringLiteral("Orvanta"));
    setFixedSize(330, 190);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    p.setColor(QPalette::WindowText, QColor(30, 34, 30));
    setPalette(p);
    setAutoFillBackground(true);

    auto* image = new QLabel(this);
    image->setObjectName(QStringLiteral("Image1"));
    image->setGeometry(20, 24, 96, 96);
    // Rendered at the device pixel ratio so the 96-pixel logo stays sharp on high-density screens.
    image->setPixmap(skin::RenderSvg(skin::kLogo, {96, 96}, devicePixelRatioF()));

    auto* name = new QLabel(QStringLiteral("Orvanta"), this);
    QFont big = font();
    big.setPointSizeF(big.pointSizeF() * 1.9);
    big.setBold(true);
    name->setFont(big);
    name->setGeometry(132, 22, 180, 34);
    QPalette green = name->palette();
    green.setColor(QPalette::WindowText, QColor(0, 110, 0));
    name->setPalette(green);

    auto* notice = new QLabel(this);
    notice->setWordWrap(true);
    notice->setGeometry(132, 58, 184, 84);
    // With "0.4" and 110 this reads "Version 0.4 [BETA], build 110". An empty version text shows
    // "?".
    notice->setText(QStringLiteral("Live Tribes matches, watched in your own game.<br><br>"
                                   "Version %1 [BETA], build %2<br>"
                                   "\u00a9 Halvorn. All rights reserved.")
                        .arg(versionText.isEmpty() ? QStringLiteral("?") : versionText)
                        .arg(build));

    BOK = new LinkButton(QStringLiteral("OK"), this);
    BOK->setObjectName(QStringLiteral("BOK"));
    BOK->setTextColor(QColor(0, 110, 0));
    // 20 pixels from the right and 16 from the bottom: x = 330 - 90 = 240, y = 190 - 42 = 148.
    BOK->setGeometry(width() - 20 - 70, height() - 16 - 26, 70, 26);
    connect(BOK, &QAbstractButton::clicked, this, &QDialog::accept);

    // Centred on the desktop.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

} // namespace orv::viewer
