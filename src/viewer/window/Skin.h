// The viewer's look: colours, the font rule, and the SVG art rendered for the
// screen's pixel ratio so that it stays sharp on high-density displays.
#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

class QWidget;

namespace orv::viewer::skin {

inline const QColor kPanel{0, 0, 0};
inline const QColor kLime{0, 255, 0};
inline const QColor kGreen{0, 128, 0};
inline const QColor kDimText{170, 186, 170};
inline const QColor kFrame{74, 90, 74};
inline const QColor kUsersText{255, 80, 80};
inline const QColor kSelection{0, 96, 0};

// "Tahoma" when the system has it, else the desktop's default sans font.
QString ChooseFontFamily(const QStringList& installedFamilies, const QString& fallback);
// The desktop's default sans font ("MS Sans Serif" on Windows).
QString DefaultFamily();

// An SVG from the resources drawn at `size` logical pixels for `ratio`.
QPixmap RenderSvg(const QString& resource, QSize size, qreal ratio);
// An icon with the SVG drawn at 1x and 2x.
QIcon SvgIcon(const QString& resource, QSize size);

// The resource names of the art.
inline constexpr const char* kMainSkin = ":/skin/main.svg";
inline constexpr const char* kServersSkin = ":/skin/servers.svg";
inline constexpr const char* kCloseGlyph = ":/skin/close.svg";
inline constexpr const char* kMinimizeGlyph = ":/skin/minimize.svg";
inline constexpr const char* kOnlineIcon = ":/skin/online.svg";
inline constexpr const char* kOfflineIcon = ":/skin/offline.svg";
inline constexpr const char* kLogo = ":/skin/logo.svg";

// The style of the black panels with lime text (combo box, lists, menus).
QString PanelStyleSheet();

} // namespace orv::viewer::skin
