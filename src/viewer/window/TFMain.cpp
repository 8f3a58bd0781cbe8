/*
 * Lays out the main window's controls at fixed positions over its skin and connects their clicks
 * and Enter in the address box to connectClicked, serversClicked, optionsClicked, close and
 * showMinimized. ShowConnected, ShowRate, ShowUserCount and the other Show methods turn session
 * state into the lamp, caption, rate and count displays. The status panel shares its row with the
 * catch-up bar: ShowCatchUp narrows the panel when the bar first appears and HideCatchUp restores
 * it, so both widgets' geometry stays right only when the bar is shown and hidden through these
 * two methods.
 */
#include "TFMain.h"

#include <QCloseEvent>
#include <QLineEdit>
#include <QPainter>

#include "Skin.h"
#include "ViewerSession.h"

namespace orv::viewer {
namespace {

// The groups of controls drawn on the skin.
const QRect kAddressGroup(8, 60, 279, 68);
const QRect kStatusGroup(8, 138, 279, 36);
const QRect kRateGroup(8, 184, 279, 74);
// The status panel, and the catch-up's bar that takes the right of it while shown.
const QRect kStatusPanel = kStatusGroup.adjusted(6, 6, -6, -6);
constexpr int kCatchUpWidth = 78;
constexpr int kCatchUpGap = 4;

} // namespace

TFMain::TFMain(QWidget* parent) : SkinnedWindow(skin::kMainSkin, {kWidth, kHeight}, parent)
{
    setObjectName(QStringLiteral("FMain"));

    BMinimize = new GlyphButton(skin::kMinimizeGlyph, this);
    BMinimize->setObjectName(QStringLiteral("BMinimize"));
    BMinimize->move(kWidth - 44, 6);
    BMinimize->setToolTip(QStringLiteral("Minimize"));
    BClose = new GlyphButton(skin::kCloseGlyph, this);
    BClose->setObjectName(QStringLiteral("BClose"));
    BClose->move(kWidth - 24, 6);
    BClose->setToolTip(QStringLiteral("Close"));

    MMOptions = new LinkButton(QStringLiteral("&Options"), this, false);
    MMOptions->setObjectName(QStringLiteral("MMOptions"));
    MMOptions->setGeometry(12, 31, 60, 20);

    Label2 = new QLabel(QStringLiteral("Specify the address of the Orvanta server."), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(kAddressGroup.left() + 8, kAddressGroup.top() + 8, kAddressGroup.width() - 16, 18);
    QPalette dim = Label2->palette();
    dim.setColor(QPalette::WindowText, skin::kDimText);
    Label2->setPalette(dim);

    CIP = new QComboBox(this);
    CIP->setObjectName(QStringLiteral("CIP"));
    CIP->setEditable(true);
    CIP->setInsertPolicy(QComboBox::NoInsert);
    // At most ten entries; NoInsert keeps Enter from adding the typed text, so the list changes
    // only through setRecentAddresses.
    CIP->setMaxCount(10);
    CIP->setStyleSheet(skin::PanelStyleSheet());
    CIP->setGeometry(kAddressGroup.left() + 8, kAddressGroup.top() + 34, 160, 24);

    BConnect = new LinkButton(QString::fromLatin1(kConnectCaption), this);
    BConnect->setObjectName(QStringLiteral("BConnect"));
    BConnect->setGeometry(kAddressGroup.left() + 176, kAddressGroup.top() + 34, 95, 24);
    // The right 18 pixels of the button are kept free of text for the lamp placed inside it.
    BConnect->setRightInset(18);
    LConnect = new Lamp(BConnect);
    LConnect->setObjectName(QStringLiteral("LConnect"));
    LConnect->setColors(QColor(0, 255, 0), QColor(0, 128, 0));
    // The lamp is a child of the button and ignores the mouse, so clicks on it reach the button.
    LConnect->setAttribute(Qt::WA_TransparentForMouseEvents);
    LConnect->setGeometry(BConnect->width() - 20, 6, 12, 12);

    PStatus = new Panel(this);
    PStatus->setObjectName(QStringLiteral("PStatus"));
    PStatus->setGeometry(kStatusPanel);

    PCatchUp = new ProgressPanel(this);
    PCatchUp->setObjectName(QStringLiteral("PCatchUp"));
    // The bar covers the right 78 pixels of the status panel, x 203 to 280, and stays hidden until
    // ShowCatchUp.
    PCatchUp->setGeometry(kStatusPanel.right() + 1 - kCatchUpWidth, kStatusPanel.top(), kCatchUpWidth,
                          kStatusPanel.height());
    PCatchUp->hide();

    PKbps = new Panel(this, Qt::AlignCenter);
    PKbps->setObjectName(QStringLiteral("PKbps"));
    PKbps->setText(QStringLiteral("0Kbps"));
    PKbps->setGeometry(kRateGroup.left() + 6, kRateGroup.top() + 10, 70, 22);
    PKbps->setToolTip(QStringLiteral("Rate of the last frame"));

    VKBps = new LevelBar(this);
    VKBps->setObjectName(QStringLiteral("VKBps"));
    VKBps->setGeometry(kRateGroup.left() + 82, kRateGroup.top() + 10, kRateGroup.width() - 88, 22);
    VKBps->setValue(30);

    V56K = new Lamp(this, QStringLiteral("56K"));
    V56K->setObjectName(QStringLiteral("V56K"));
    V56K->setGeometry(kRateGroup.left() + 10, kRateGroup.top() + 44, 60, 22);
    VISDN = new Lamp(this, QStringLiteral("Cable, xDSL"));
    VISDN->setObjectName(QStringLiteral("VISDN"));
    VISDN->setGeometry(kRateGroup.left() + 74, kRateGroup.top() + 44, 100, 22);

    PCount = new Panel(this, Qt::AlignCenter);
    PCount->setObjectName(QStringLiteral("PCount"));
    PCount->setGeometry(kRateGroup.right() - 6 - 82, kRateGroup.top() + 44, 82, 22);
    PCount->setToolTip(QStringLiteral("Users / maximum"));

    auto* logo = new QLabel(this);
    logo->setObjectName(QStringLiteral("Image1"));
    logo->setGeometry(14, kHeight - 10 - 26 - 1, 28, 28);
    // Rendered once at 2x: 56 physical pixels shown at 28 logical ones.
    logo->setPixmap(skin::RenderSvg(skin::kLogo, {28, 28}, 2.0));

    BServers = new LinkButton(QStringLiteral("Servers"), this);
    BServers->setObjectName(QStringLiteral("BServers"));
    BServers->setGeometry(kWidth - 8 - 95, kHeight - 10 - 26, 95, 26);

    connect(BConnect, &QAbstractButton::clicked, this, &TFMain::connectClicked);
    connect(BServers, &QAbstractButton::clicked, this, &TFMain::serversClicked);
    connect(MMOptions, &QAbstractButton::clicked, this, &TFMain::optionsClicked);
    connect(BClose, &QAbstractButton::clicked, this, &QWidget::close);
    connect(BMinimize, &QAbstractButton::clicked, this, &QWidget::showMinimized);
    // Enter in the address box connects, as the button does.
    connect(CIP->lineEdit(), &QLineEdit::returnPressed, this, &TFMain::connectClicked);

    // Starts with the dark lamp and the connect caption.
    ShowConnected(false);
}

void TFMain::SetStatus(const QString& text)
{
    PStatus->setText(text);
    // The tooltip carries the whole text, which the panel may cut with an ellipsis.
    PStatus->setToolTip(text);
    emit statusShown(text);
}

void TFMain::ShowConnected(bool connected)
{
    LConnect->setLit(connected);
    BConnect->setText(QString::fromLatin1(connected ? kDisconnectCaption : kConnectCaption));
}

void TFMain::ShowUserCount(const QString& text)
{
    PCount->setText(text);
}

void TFMain::ShowRate(const FrameRate& rate)
{
    PKbps->setText(QString::fromStdString(rate.text()));
    // Values outside 0..100 are clipped by the bar.
    VKBps->setValue(rate.bar);
    V56K->setLit(rate.lamp56k);
    VISDN->setLit(rate.lampIsdn);
}

void TFMain::ShowReconnecting()
{
    LConnect->setLit(false);
    // The lamp goes dark while the caption stays the disconnect one, unlike ShowConnected(false).
    BConnect->setText(QString::fromLatin1(kDisconnectCaption));
}

void TFMain::ShowCatchUp(const CatchUpProgress& progress)
{
    PCatchUp->setProgress(progress.frame, progress.total);
    // In short, to keep the status text whole beside it; the tooltip says it all.
    const std::int32_t behind = progress.behind();
    // Below 6000, DurationText gives the length; from 6000 up it is rounded to whole hours, so
    // 9000 gives (9000 + 1800) / 3600 = 3 h.
    const std::string duration = behind < 6000 ? DurationText(behind) : std::to_string((behind + 1800) / 3600) + " h";
    PCatchUp->setText(QString::fromStdString(duration + " behind"));
    PCatchUp->setToolTip(QString::fromStdString(progress.text()));
    // Only the first call after hiding narrows the status panel, to 185 pixels so it ends 4 pixels
    // before the bar; later calls only update the bar.
    if (PCatchUp->isHidden()) {
        PStatus->setGeometry(kStatusPanel.adjusted(0, 0, -(kCatchUpWidth + kCatchUpGap), 0));
        PCatchUp->show();
    }
}

void TFMain::HideCatchUp()
{
    // Already hidden: nothing to restore.
    if (PCatchUp->isHidden())
        return;
    PCatchUp->hide();
    PStatus->setGeometry(kStatusPanel);
}

QString TFMain::addressText() const
{
    return CIP->currentText();
}

void TFMain::setAddressText(const QString& text)
{
    CIP->setEditText(text);
}

void TFMain::setRecentAddresses(const QStringList& recent)
{
    // clear() also empties the edit text, so it is saved and put back after the list is refilled.
    const QString text = CIP->currentText();
    CIP->clear();
    CIP->addItems(recent);
    CIP->setEditText(text);
}

QStringList TFMain::recentAddresses() const
{
    // Only the list's entries, not the text being edited.
    QStringList items;
    for (int i = 0; i < CIP->count(); ++i)
        items << CIP->itemText(i);
    return items;
}

void TFMain::SetFonts(const QString& family)
{
    QFont main(family);
    main.setPointSize(8);
    setFont(main);
    // These widgets take the family on their own current font, so any size or weight they carry
    // stays.
    for (QWidget* w : std::initializer_list<QWidget*>{CIP, PStatus, BConnect, VISDN, V56K, PKbps, PCount}) {
        QFont f = w->font();
        f.setFamily(family);
        w->setFont(f);
    }
    // A point smaller: the bar leaves the status text most of the room.
    QFont small(family);
    small.setPointSize(7);
    PCatchUp->setFont(small);
}

void TFMain::paintContent(QPainter& painter)
{
    drawGroup(painter, kAddressGroup);
    drawGroup(painter, kStatusGroup);
    drawGroup(painter, kRateGroup);
    // The menu bar's underline.
    painter.setPen(QColor(0, 0, 0, 120));
    // A dark line with a faint light one beneath engraves the rule under the Options link, whose
    // box ends at y 50.
    painter.drawLine(8, 51, kWidth - 9, 51);
    painter.setPen(QColor(255, 255, 255, 24));
    painter.drawLine(8, 52, kWidth - 9, 52);
}

void TFMain::showEvent(QShowEvent* event)
{
    SkinnedWindow::showEvent(event);
    // Shows the window system makes on its own, such as a restore, are spontaneous and do not emit
    // shown.
    if (!event->spontaneous())
        emit shown();
}

void TFMain::closeEvent(QCloseEvent* event)
{
    // closing is emitted before the close is accepted, while the window and its controls still
    // exist.
    emit closing();
    event->accept();
}

} // namespace orv::viewer
