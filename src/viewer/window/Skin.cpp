/*
 * Supplies the skin's font choice, the SVG art drawn to pixmaps and icons at a given pixel ratio,
 * and the style sheet of the lime-on-black panels. RenderSvg registers the compiled skin resources
 * on its first call, so its resource paths resolve from then on.
 */
#include "Skin.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QSvgRenderer>

static void InitSkinResources()
{
    Q_INIT_RESOURCE(skin);
}

namespace orv::viewer::skin {

QString ChooseFontFamily(const QStringList& installedFamilies, const QString& fallback)
{
    // The match ignores case, but the name returned is always spelled "Tahoma".
    for (const QString& family : installedFamilies)
        if (family.compare(QLatin1String("Tahoma"), Qt::CaseInsensitive) == 0)
            return QStringLiteral("Tahoma");
    return fallback;
}

QString DefaultFamily()
{
#ifdef Q_OS_WIN
    return QStringLiteral("MS Sans Serif");
#else
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
#endif
}

QPixmap RenderSvg(const QString& resource, QSize size, qreal ratio)
{
    // The function-local static runs the registration once, on the first render, even when several
    // threads render first at the same time.
    static const bool registered = (InitSkinResources(), true);
    (void)registered;
    // The pixmap holds physical pixels: 16x16 at ratio 2.0 gives 32x32, and setting the ratio
    // afterwards makes it paint back at 16x16 logical pixels.
    QPixmap pixmap(size * ratio);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(resource);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size * ratio)));
    painter.end();
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QIcon SvgIcon(const QString& resource, QSize size)
{
    QIcon icon;
    // Both densities are added so the icon can use the sharper one on high-density screens.
    icon.addPixmap(RenderSvg(resource, size, 1.0));
    icon.addPixmap(RenderSvg(resource, size, 2.0));
    return icon;
}

QString PanelStyleSheet()
{
    return QStringLiteral(
        "QComboBox { background: #000; color: #00ff00; border: 1px solid #4a5a4a; padding: 1px 4px; "
        "  selection-background-color: #006000; selection-color: #eaffea; }"
        "QComboBox:focus { border-color: #7cfc00; }"
        "QComboBox::drop-down { border: none; width: 16px; }"
        "QComboBox::down-arrow { image: url(:/skin/arrow.svg); width: 10px; height: 6px; }"
        "QComboBox QAbstractItemView { background: #000; color: #00ff00; border: 1px solid #4a5a4a; "
        "  selection-background-color: #006000; selection-color: #eaffea; outline: 0; }");
}

} // namespace orv::viewer::skin
