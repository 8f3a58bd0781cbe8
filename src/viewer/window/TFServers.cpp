/*
 * Builds the server-list window and keeps it fed from the directory. While the window is shown, a
 * timer asks the directory for its list, and each piece of the reply is streamed into the model as
 * it arrives (StartTransfer once, then Transfer for each piece, then EndTransfer when a good reply
 * ends). gListBusy keeps only one request in flight at a time. bodyStarted_ records whether the
 * current reply has already opened a transfer. A proxy sorts the servers but leaves each server's
 * past matches in the model's order. Watch maps the focused row back to the model and emits either
 * the server's address or the match's link.
 */
#include "TFServers.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPainter>
#include <QSettings>
#include <QShowEvent>
#include <QUrlQuery>

#include "Settings.h"
#include "Skin.h"

namespace orv::viewer {
namespace {

constexpr const char* kGroup = "FServers";
constexpr const char* kLeft = "Left";
constexpr const char* kTop = "Top";
constexpr const char* kColumns = "TServers.Layout";

// Leaves an 8-pixel margin on each side, so the list is 342 pixels wide.
const QRect kListRect(8, 34, TFServers::kWidth - 16, 176);

QString ListStyleSheet()
{
    return QStringLiteral(
        "QTreeView { background: #000; color: #00ff00; border: 1px solid #4a5a4a; "
        "  selection-background-color: #005a00; selection-color: #eaffea; outline: 0; }"
        "QHeaderView { background: #0c100c; }"
        "QHeaderView::section { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #26301f, "
        "  stop:1 #141a10); color: #c8e8b8; border: none; border-right: 1px solid #2c3a2c; "
        "  border-bottom: 1px solid #4a5a4a; padding: 2px 4px; }"
        "QHeaderView::up-arrow, QHeaderView::down-arrow { width: 8px; height: 6px; subcontrol-position: center right; "
        "  subcontrol-origin: padding; right: 3px; }"
        "QScrollBar:vertical { background: #050805; width: 10px; margin: 0; }"
        "QScrollBar::handle:vertical { background: #2f4a2a; min-height: 20px; border-radius: 4px; }"
        "QScrollBar:horizontal { background: #050805; height: 10px; margin: 0; }"
        "QScrollBar::handle:horizontal { background: #2f4a2a; min-width: 20px; border-radius: 4px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }");
}

} // namespace

// Receives source indexes. Child rows (past matches) are compared only by their source row. For a
// descending sort the comparison is reversed, so the proxy's own reversal cancels it out. For
// example, rows 0 and 1 sorted descending give lessThan(1,0) true, and row 0 still comes first.
bool ServerSortModel::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    if (left.parent().isValid()) // matches: in the directory's order, whichever way the servers go
        return sortOrder() == Qt::AscendingOrder ? left.row() < right.row() : left.row() > right.row();
    return QSortFilterProxyModel::lessThan(left, right);
}

TFServers::TFServers(QWidget* parent) : SkinnedWindow(skin::kServersSkin, {kWidth, kHeight}, parent)
{
    setObjectName(QStringLiteral("FServers"));
    setTitle(QStringLiteral("Servers"));

    BClose = new GlyphButton(skin::kCloseGlyph, this);
    BClose->setObjectName(QStringLiteral("BClose"));
    BClose->move(kWidth - 24, 6);
    BClose->setToolTip(QStringLiteral("Close"));

    model_.setIcons(skin::SvgIcon(skin::kOfflineIcon, {16, 16}), skin::SvgIcon(skin::kOnlineIcon, {16, 16}));
    proxy_.setSourceModel(&model_);
    proxy_.setSortCaseSensitivity(Qt::CaseInsensitive);
    proxy_.setSortLocaleAware(true);

    TServers = new QTreeView(this);
    TServers->setObjectName(QStringLiteral("TServers"));
    TServers->setGeometry(kListRect);
    TServers->setModel(&proxy_);
    TServers->setRootIsDecorated(false);
    TServers->setItemsExpandable(false);
    TServers->setIndentation(10);
    TServers->setUniformRowHeights(true);
    TServers->setAllColumnsShowFocus(true);
    TServers->setSelectionBehavior(QAbstractItemView::SelectRows);
    TServers->setSelectionMode(QAbstractItemView::SingleSelection);
    TServers->setEditTriggers(QAbstractItemView::NoEditTriggers);
    TServers->setIconSize({16, 16});
    TServers->setStyleSheet(ListStyleSheet());
    QHeaderView* header = TServers->header();
    header->setSectionsMovable(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(24);
    header->resizeSection(ServerListModel::TCServer, 163);
    header->resizeSection(ServerListModel::TCUsers, 50);
    header->resizeSection(ServerListModel::TCStatus, 62);
    // The camera column takes what the others leave.
    header->resizeSection(ServerListModel::TCCamera, kListRect.width() - 2 - 163 - 50 - 62);
    // With section -1 there is no indicator, so enabling sorting on the next line leaves the proxy
    // in source order instead of sorting by column 0.
    header->setSortIndicator(-1, Qt::AscendingOrder); // rows in arrival order until a header is clicked
    TServers->setSortingEnabled(true);

    BWatch = new LinkButton(QStringLiteral("Watch"), this);
    BWatch->setObjectName(QStringLiteral("BWatch"));
    // Two 80×26 buttons sit right-aligned with 8-pixel gaps. Watch goes at x = 358 - 176 = 182 and
    // y = 254 - 34 = 220, and Close sits 88 pixels to its right.
    BWatch->setGeometry(kWidth - 8 - 80 - 8 - 80, kHeight - 8 - 26, 80, 26);
    BClose2 = new LinkButton(QStringLiteral("Close"), this);
    BClose2->setObjectName(QStringLiteral("BClose2"));
    BClose2->setGeometry(kWidth - 8 - 80, kHeight - 8 - 26, 80, 26);

    // Only the ticks after the first come from the timer. showEvent requests once directly, then
    // starts it.
    TRefresh.setInterval(kRefreshMs);
    connect(&TRefresh, &QTimer::timeout, this, &TFServers::RequestServerList);
    connect(BClose, &QAbstractButton::clicked, this, &QWidget::close);
    connect(BClose2, &QAbstractButton::clicked, this, &QWidget::close);
    connect(BWatch, &QAbstractButton::clicked, this, &TFServers::WatchServer);
    connect(TServers, &QAbstractItemView::doubleClicked, this, &TFServers::WatchServer);
    // Past matches show open under their server, one line across the columns.
    connect(&proxy_, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex& parent, int first, int last) {
        if (!parent.isValid())
            return;
        for (int r = first; r <= last; ++r)
            TServers->setFirstColumnSpanned(r, parent, true);
        TServers->expand(parent);
    });

    // Runs after the header defaults are set, so a saved layout overrides them and a missing or
    // unreadable one leaves them in place.
    RestoreLayout();
}

TFServers::~TFServers() = default;

void TFServers::setFontFamily(const QString& family)
{
    QFont f(family);
    f.setPointSize(8);
    setFont(f);
    TServers->setFont(f);
    TServers->header()->setFont(f);
}

void TFServers::showEvent(QShowEvent* event)
{
    SkinnedWindow::showEvent(event);
    // Spontaneous show and hide events come from the window system, for example on minimise and
    // restore. Only showing and hiding from code starts or stops refreshing.
    if (event->spontaneous())
        return;
    RequestServerList();
    TRefresh.start();
}

void TFServers::hideEvent(QHideEvent* event)
{
    SkinnedWindow::hideEvent(event);
    if (event->spontaneous())
        return;
    // A request under way still completes and updates the list.
    TRefresh.stop();
    // Saves each time the window is hidden from code, so the layout survives even if the program
    // ends with the window closed.
    SaveLayout();
}

void TFServers::paintContent(QPainter& painter)
{
    drawGroup(painter, kListRect.adjusted(-3, -3, 3, 3));
}

void TFServers::RequestServerList()
{
    // A tick that arrives while a slow request is still pending is dropped rather than queued. The
    // flag is cleared only in onFinished.
    if (gListBusy)
        return;
    gListBusy = true;
    ++requestsStarted_;
    // Reset so that the first good piece of this reply, not of an earlier one, starts a fresh
    // transfer.
    bodyStarted_ = false;
    QUrl url = directory_;
    QUrlQuery query(url);
    query.addQueryItem(QStringLiteral("todo"), QStringLiteral("view"));
    url.setQuery(query);
    QNetworkRequest request(url);
    // A stall of kRequestTimeoutMs aborts the reply. It then finishes with an error, which leaves
    // the list as it is.
    request.setTransferTimeout(kRequestTimeoutMs);
    // Bypasses any cache so each tick shows the directory as it is now.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    QNetworkReply* reply = http_.get(request);
    // readyRead can fire many times per reply. Each piece goes straight into the model, so rows
    // appear before the body has ended.
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { onPiece(reply); });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onFinished(reply); });
}

// The status is checked on every piece. Because StartTransfer waits for the first 2xx piece, a
// failing reply never clears the list.
void TFServers::onPiece(QNetworkReply* reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status >= 300) {
        // Draining the data keeps it from being read again by the onPiece call in onFinished.
        reply->readAll(); // an error page is no list
        return;
    }
    if (!bodyStarted_) {
        bodyStarted_ = true;
        model_.StartTransfer();
    }
    model_.Transfer(reply->readAll());
}

void TFServers::onFinished(QNetworkReply* reply)
{
    // Deferred, because this runs inside the reply's own finished signal.
    reply->deleteLater();
    // An error leaves the list as it is; the next tick asks again.
    if (reply->error() == QNetworkReply::NoError) {
        // Takes in whatever bytes arrived after the last readyRead, before the transfer is ended.
        onPiece(reply);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 200 && status < 300) {
            if (!bodyStarted_)
                model_.StartTransfer(); // an empty body: every entry is gone
            model_.EndTransfer();
        }
    }
    // Both flags are cleared on every outcome, including errors, so the next tick can start a new
    // request.
    bodyStarted_ = false;
    gListBusy = false;
}

void TFServers::WatchServer()
{
    // The view's current index belongs to the proxy. It is mapped back because only model_ knows
    // the watch targets.
    const QModelIndex focused = TServers->currentIndex();
    if (!focused.isValid())
        return;
    const QModelIndex chosen = proxy_.mapToSource(focused);
    const QString target = model_.watchTarget(chosen);
    // An empty target means the row has nothing to watch, and no signal is sent.
    if (target.isEmpty())
        return;
    // A row with a parent is a past match, so its link is emitted; a top-level row is a server, so
    // its address is emitted.
    if (chosen.parent().isValid())
        emit watchLink(target);
    else
        emit watch(target);
}

void TFServers::SaveLayout() const
{
    QSettings store(settings::kOrganisation, settings::kViewerApplication);
    store.beginGroup(kGroup);
    store.setValue(kLeft, x());
    store.setValue(kTop, y());
    // The header state holds the section sizes, their order (sections are movable) and the sort
    // indicator.
    store.setValue(kColumns, TServers->header()->saveState());
}

void TFServers::RestoreLayout()
{
    QSettings store(settings::kOrganisation, settings::kViewerApplication);
    store.beginGroup(kGroup);
    if (store.contains(kLeft) && store.contains(kTop))
        move(store.value(kLeft).toInt(), store.value(kTop).toInt());
    const QByteArray columns = store.value(kColumns).toByteArray();
    // restoreState rejects a blob that does not fit this header, and then the defaults stand.
    // After a successful restore, sortByColumn applies the saved indicator to the proxy; a saved
    // section of -1 keeps arrival order.
    if (!columns.isEmpty() && TServers->header()->restoreState(columns))
        TServers->sortByColumn(TServers->header()->sortIndicatorSection(), TServers->header()->sortIndicatorOrder());
}

} // namespace orv::viewer
