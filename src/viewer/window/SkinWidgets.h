// The small skinned controls of the viewer's windows: frameless windows drawn
// from SVG art and dragged by their body, lamps, the level bar, link buttons,
// glyph buttons and the black panels with lime text.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace orv::viewer {

// A frameless window of fixed size painted from an SVG skin, with its title
// drawn on the band at the top. Pressing anywhere on the body drags it.
class SkinnedWindow : public QWidget {
    Q_OBJECT

public:
    SkinnedWindow(QString skin, QSize size, QWidget* parent = nullptr, Qt::WindowFlags extra = {});
    void setTitle(const QString& title);
    QString title() const { return title_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Drawn over the skin before the child widgets.
    virtual void paintContent(QPainter& painter);
    // An engraved frame around a group of controls, with an optional caption.
    void drawGroup(QPainter& painter, const QRect& rect, const QString& caption = {}) const;

private:
    QString skin_;
    QString title_;
    QPixmap background_;
    bool dragging_ = false;
    QPoint dragOffset_;
};

// A round lamp, lit or dark, with an optional caption beside it.
class Lamp : public QWidget {
    Q_OBJECT

public:
    explicit Lamp(QWidget* parent = nullptr, QString caption = {});
    void setLit(bool lit);
    bool isLit() const { return lit_; }
    // The colour of the lamp when lit and when dark.
    void setColors(QColor lit, QColor dark);
    QColor color() const { return lit_ ? litColor_ : darkColor_; }
    QString caption() const { return caption_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString caption_;
    bool lit_ = false;
    QColor litColor_{0, 255, 0};
    QColor darkColor_{18, 40, 18};
};

// A horizontal level bar from 0 to 100: green for the first 60 %, yellow for
// the next 25 %, red for the last 15 %. Values outside are clipped.
class LevelBar : public QWidget {
    Q_OBJECT

public:
    explicit LevelBar(QWidget* parent = nullptr);
    void setValue(qint64 value);
    int value() const { return value_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int value_ = 0;
};

// A text button in the style of a link: lime text, underlined under the mouse,
// optionally in a framed box.
class LinkButton : public QAbstractButton {
    Q_OBJECT

public:
    explicit LinkButton(const QString& text, QWidget* parent = nullptr, bool framed = true);
    QSize sizeHint() const override;
    // Room kept free on the right inside the frame (for a lamp).
    void setRightInset(int pixels) { rightInset_ = pixels; update(); }
    // For light backgrounds, where lime would not read.
    void setTextColor(QColor color) { textColor_ = color; update(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool framed_;
    bool hover_ = false;
    int rightInset_ = 0;
    QColor textColor_{0, 255, 0};
};

// A small button drawn from an SVG glyph.
class GlyphButton : public QAbstractButton {
    Q_OBJECT

public:
    GlyphButton(QString glyph, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString glyph_;
    bool hover_ = false;
};

// A black panel with an inset frame, filled from the left in dark green to a
// fraction, with lime text over it.
class ProgressPanel : public QWidget {
    Q_OBJECT

public:
    explicit ProgressPanel(QWidget* parent = nullptr);
    // `done` of `total`; outside 0..total, clipped.
    void setProgress(qint64 done, qint64 total);
    double fraction() const { return fraction_; }
    void setText(const QString& text);
    QString text() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double fraction_ = 0;
    QString text_;
};

// A black panel with lime text and an inset frame.
class Panel : public QLabel {
    Q_OBJECT

public:
    explicit Panel(QWidget* parent = nullptr, Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace orv::viewer
