/*
 * Implements the skinned controls, each painting itself with QPainter from the skin's colours and
 * art. SkinnedWindow caches its SVG background per pixel ratio, draws the title, then hands the
 * painter to paintContent for subclasses before Qt paints the children; it also drags itself when
 * the window manager cannot. The buttons track hover through enter and leave events. Lamp::setLit,
 * LevelBar::setValue and both ProgressPanel setters skip the repaint when the stored value is
 * unchanged, and Panel and ProgressPanel draw the same inset frame, dark on top and left, grey on
 * bottom and right.
 */
#include "SkinWidgets.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QWindow>

#include <algorithm>
#include <cmath>

#include "Skin.h"

namespace orv::viewer {

SkinnedWindow::SkinnedWindow(QString skin, QSize size, QWidget* parent, Qt::WindowFlags extra)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | extra), skin_(std::move(skin))
{
    setFixedSize(size);
    // The skin pixmap covers the whole fixed-size window, so Qt need not clear the background
    // before each paint.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void SkinnedWindow::setTitle(const QString& title)
{
    title_ = title;
    setWindowTitle(title);
    update();
}

void SkinnedWindow::paintEvent(QPaintEvent*)
{
    const qreal ratio = devicePixelRatioF();
    // The size is fixed, so only a missing pixmap or a change of pixel ratio, as when the window
    // moves to a screen of another density, needs a new render.
    if (background_.isNull() || background_.devicePixelRatio() != ratio)
        background_ = skin::RenderSvg(skin_, size(), ratio);
    QPainter painter(this);
    painter.drawPixmap(0, 0, background_);
    if (!title_.isEmpty()) {
        QFont font = this->font();
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(QColor(0, 0, 0, 160));
        // The band stops 50 pixels short of the right edge, clear of the glyph buttons TFMain
        // places there; the title is drawn twice, first in translucent black one pixel down and
        // right as a shadow.
        const QRect band(10, 1, width() - 60, 25);
        painter.drawText(band.translated(1, 1), Qt::AlignVCenter | Qt::AlignLeft, title_);
        painter.setPen(QColor(214, 255, 170));
        painter.drawText(band, Qt::AlignVCenter | Qt::AlignLeft, title_);
    }
    paintContent(painter);
}

void SkinnedWindow::drawGroup(QPainter& painter, const QRect& rect, const QString& caption) const
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Insetting by half a pixel centres the one-pixel antialiased pen on whole pixels, so the
    // outline stays crisp.
    const QRectF r = QRectF(rect).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QColor(0, 0, 0, 150));
    painter.setBrush(QColor(0, 0, 0, 45));
    // A dark outline with a faint fill, then a light outline a pixel inside, gives the engraved
    // look.
    painter.drawRoundedRect(r, 4, 4);
    painter.setPen(QColor(255, 255, 255, 28));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(r.adjusted(1, 1, -1, -1), 3, 3);
    if (!caption.isEmpty()) {
        QFont font = this->font();
        painter.setFont(font);
        const int textWidth = painter.fontMetrics().horizontalAdvance(caption);
        // The caption is centred vertically on the group's top edge, 8 pixels in from the left,
        // with 4 pixels of room on each side of the text.
        const QRect captionRect(rect.left() + 8, rect.top() - painter.fontMetrics().height() / 2, textWidth + 8,
                                painter.fontMetrics().height());
        painter.setPen(skin::kDimText);
        painter.drawText(captionRect, Qt::AlignCenter, caption);
    }
    // Restoring leaves the caller's pen, brush, font and render hints as they were.
    painter.restore();
}

void SkinnedWindow::paintContent(QPainter&) {}

void SkinnedWindow::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // The window manager moves the window when it can; otherwise we do.
    if (windowHandle() && windowHandle()->startSystemMove())
        return;
    dragging_ = true;
    dragOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
}

void SkinnedWindow::mouseMoveEvent(QMouseEvent* event)
{
    // Moving keeps that offset, so the window's corner follows the cursor while the left button is
    // held.
    if (dragging_ && (event->buttons() & Qt::LeftButton))
        move(event->globalPosition().toPoint() - dragOffset_);
}

void SkinnedWindow::mouseReleaseEvent(QMouseEvent*)
{
    dragging_ = false;
}

Lamp::Lamp(QWidget* parent, QString caption) : QWidget(parent), caption_(std::move(caption)) {}

void Lamp::setLit(bool lit)
{
    if (lit_ == lit)
        return;
    lit_ = lit;
    update();
}

void Lamp::setColors(QColor lit, QColor dark)
{
    litColor_ = lit;
    darkColor_ = dark;
    update();
}

QSize Lamp::sizeHint() const
{
    // A 12-pixel bulb, then 6 pixels of gap before the caption; the height fits the taller of bulb
    // and font.
    const int text = caption_.isEmpty() ? 0 : fontMetrics().horizontalAdvance(caption_) + 6;
    return {12 + text, std::max(12, fontMetrics().height())};
}

void Lamp::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The bulb is at most 11 pixels wide and shrinks with a short widget; it is centred vertically
    // and half a pixel in from the left for a crisp outline.
    const qreal d = std::min<qreal>(11, height() - 1);
    const QRectF bulb(0.5, (height() - d) / 2.0, d, d);
    const QColor base = color();
    // The gradient's centre sits up and left of the bulb's centre to give a highlight; a lit lamp
    // gets a stronger highlight and a darker rim.
    QRadialGradient glow(bulb.center() - QPointF(d * 0.15, d * 0.18), d * 0.7);
    glow.setColorAt(0, base.lighter(lit_ ? 170 : 130));
    glow.setColorAt(0.55, base);
    glow.setColorAt(1, base.darker(lit_ ? 160 : 140));
    painter.setPen(QPen(QColor(0, 0, 0, 200), 1));
    painter.setBrush(glow);
    painter.drawEllipse(bulb);
    if (!caption_.isEmpty()) {
        painter.setPen(lit_ ? skin::kLime : skin::kDimText);
        painter.drawText(QRectF(d + 6, 0, width() - d - 6, height()), Qt::AlignVCenter | Qt::AlignLeft, caption_);
    }
}

LevelBar::LevelBar(QWidget* parent) : QWidget(parent) {}

void LevelBar::setValue(qint64 value)
{
    // Clipped before the int conversion so it cannot overflow: -5 becomes 0 and 250 becomes 100.
    const int clipped = static_cast<int>(std::clamp<qint64>(value, 0, 100));
    if (clipped == value_)
        return;
    value_ = clipped;
    update();
}

void LevelBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), skin::kPanel);
    painter.setPen(skin::kFrame);
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    // Segments of 3 pixels with a 1-pixel gap, coloured by their place in the range.
    const QRect inner = rect().adjusted(2, 2, -2, -2);
    // Each segment takes a 4-pixel pitch. In TFMain the bar is 191 wide, so the inner width is
    // 187, giving (187 + 1) / 4 = 47 segments at a step of exactly 4.0.
    const int segments = std::max(1, (inner.width() + 1) / 4);
    const qreal step = qreal(inner.width() + 1) / segments;
    for (int i = 0; i < segments; ++i) {
        // A segment is coloured and lit by where it starts in 0..100: with 47 segments and value
        // 30, segments 0 to 14 start below 30 and are lit, while segment 15 starts at about 31.9
        // and stays dark. A value of 0 lights none.
        const qreal from = 100.0 * i / segments;
        QColor c = from < 60 ? QColor(0, 230, 0) : from < 85 ? QColor(255, 220, 0) : QColor(255, 40, 30);
        const bool lit = from < value_;
        if (!lit)
            c = c.darker(420);
        const int x = inner.left() + qRound(i * step);
        // Rounding both edges of a fractional step keeps the segments reaching the end; the last
        // pixel of each step is the gap, and a width never drops below 1.
        const int w = std::max(1, qRound((i + 1) * step) - qRound(i * step) - 1);
        painter.fillRect(QRect(x, inner.top(), w, inner.height()), c);
    }
}

LinkButton::LinkButton(const QString& text, QWidget* parent, bool framed) : QAbstractButton(parent), framed_(framed)
{
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

QSize LinkButton::sizeHint() const
{
    // Room for the text with 8 pixels on each side, plus the right inset; 8 pixels taller than one
    // line.
    return {fontMetrics().horizontalAdvance(text()) + 16 + rightInset_, fontMetrics().height() + 8};
}

void LinkButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (framed_) {
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // Any colour other than lime counts as a light background and gets a pale box with a
        // coloured border; lime keeps the dark box.
        const bool light = textColor_ != skin::kLime;
        if (light) {
            painter.setPen(hasFocus() || hover_ ? textColor_ : QColor(150, 180, 150));
            painter.setBrush(isDown() ? QColor(214, 236, 214) : QColor(240, 248, 240));
        } else {
            painter.setPen(hasFocus() ? QColor(124, 252, 0) : skin::kFrame);
            painter.setBrush(isDown() ? QColor(0, 60, 0) : QColor(0, 0, 0, hover_ ? 200 : 150));
        }
        painter.drawRoundedRect(r, 3, 3);
    }
    QFont font = this->font();
    font.setUnderline(hover_);
    painter.setFont(font);
    // Lime brightens to a fixed pale green under the mouse, other colours are lightened by 40
    // percent, and a disabled button uses the dim text colour.
    const QColor hot = textColor_ == skin::kLime ? QColor(190, 255, 140) : textColor_.lighter(140);
    painter.setPen(isEnabled() ? (hover_ ? hot : textColor_) : skin::kDimText);
    const QRect textRect = rect().adjusted(framed_ ? 8 : 0, 0, -rightInset_, 0);
    // Captions may carry trailing blanks; they keep the text where it was.
    painter.drawText(textRect,
                     Qt::TextShowMnemonic | Qt::AlignVCenter |
                         (framed_ && rightInset_ == 0 ? Qt::AlignHCenter : Qt::AlignLeft),
                     text());
}

void LinkButton::enterEvent(QEnterEvent* event)
{
    hover_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void LinkButton::leaveEvent(QEvent* event)
{
    hover_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

GlyphButton::GlyphButton(QString glyph, QWidget* parent) : QAbstractButton(parent), glyph_(std::move(glyph))
{
    setCursor(Qt::PointingHandCursor);
    // Without focus, clicking minimize or close leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(16, 16);
}

void GlyphButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setOpacity(hover_ || isDown() ? 1.0 : 0.85);
    // Rendered afresh on every paint at the current pixel ratio, so it stays sharp on any screen;
    // it is dimmed to 85 percent except under the mouse or while pressed.
    painter.drawPixmap(0, 0, skin::RenderSvg(glyph_, size(), devicePixelRatioF()));
}

void GlyphButton::enterEvent(QEnterEvent* event)
{
    hover_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void GlyphButton::leaveEvent(QEvent* event)
{
    hover_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

ProgressPanel::ProgressPanel(QWidget* parent) : QWidget(parent) {}

void ProgressPanel::setProgress(qint64 done, qint64 total)
{
    // A zero or negative total yields 0; 30 of 120 yields 0.25, and 150 of 120 is clipped to 1.
    const double fraction = total > 0 ? std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0) : 0.0;
    if (fraction == fraction_)
        return;
    fraction_ = fraction;
    update();
}

void ProgressPanel::setText(const QString& text)
{
    if (text == text_)
        return;
    text_ = text;
    update();
}

void ProgressPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), skin::kPanel);
    const QRect inner = rect().adjusted(2, 2, -2, -2);
    // Example: a panel 78 pixels wide has an inner width of 74, and 0.25 fills lround(18.5) = 19
    // of them.
    const int filled = static_cast<int>(std::lround(inner.width() * fraction_));
    if (filled > 0)
        painter.fillRect(QRect(inner.left(), inner.top(), filled, inner.height()), skin::kSelection);
    // The panel's inset frame, as Panel draws it.
    painter.setPen(QColor(0, 0, 0));
    painter.drawLine(0, 0, width() - 1, 0);
    painter.drawLine(0, 0, 0, height() - 1);
    painter.setPen(skin::kFrame);
    painter.drawLine(1, height() - 1, width() - 1, height() - 1);
    painter.drawLine(width() - 1, 1, width() - 1, height() - 1);
    painter.setPen(skin::kLime);
    const QRect area = rect().adjusted(3, 0, -3, 0);
    // The text is elided to the panel less 3 pixels on each side, so it never runs over the frame.
    painter.drawText(area, Qt::AlignCenter, fontMetrics().elidedText(text_, Qt::ElideRight, area.width()));
}

Panel::Panel(QWidget* parent, Qt::Alignment alignment) : QLabel(parent)
{
    setAlignment(alignment);
    // The horizontal margins shape contentsRect, where paintEvent places the text.
    setContentsMargins(6, 0, 6, 0);
    QPalette p = palette();
    // paintEvent takes the text colour from the palette, so a colour callers set there is used.
    p.setColor(QPalette::WindowText, skin::kLime);
    setPalette(p);
}

void Panel::paintEvent(QPaintEvent* event)
{
    {
        QPainter painter(this);
        painter.fillRect(rect(), skin::kPanel);
        painter.setPen(QColor(0, 0, 0));
        painter.drawLine(0, 0, width() - 1, 0);
        painter.drawLine(0, 0, 0, height() - 1);
        painter.setPen(skin::kFrame);
        painter.drawLine(1, height() - 1, width() - 1, height() - 1);
        painter.drawLine(width() - 1, 1, width() - 1, height() - 1);
    }
    (void)event;
    // Long texts end in an ellipsis instead of being cut off at the frame.
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect area = contentsRect();
    // QLabel's own painting is not used; the text is drawn here, elided, with the label's
    // alignment.
    painter.drawText(area, static_cast<int>(alignment()),
                     fontMetrics().elidedText(text(), Qt::ElideRight, area.width()));
}

} // namespace orv::viewer
