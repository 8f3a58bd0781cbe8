/*
 * Talks to the web directory over Qt networking. UpdateDirectory chooses between a delete, the
 * first add and a modify; send issues a GET of the URL plus the query; onFinished reads the answer
 * and schedules a retry through retryLater. reply_, modifyWaiting_ and the gap_ and retry_ timers
 * are the shared state: a modify goes out only when no reply is pending and neither timer runs,
 * and both timers lead back to sendWaitingModify. The free functions turn Qt types into the
 * std::string query builders' input and pick the address to advertise.
 */
#include "DirectoryClient.h"

#include <QNetworkInterface>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUuid>

#include <algorithm>

#include "Catalogue.h"
#include "DirectoryQuery.h"

namespace orv::server {

QByteArray EncodeURLText(QByteArrayView text)
{
    const std::string out = EncodeDirectoryText(std::string_view(text.data(), static_cast<std::size_t>(text.size())));
    return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}

QString NewGUIDText()
{
    const QUuid id = QUuid::createUuid();
    if (id.isNull())
        return {};
    return id.toString(QUuid::WithBraces).toUpper();
}

QString PickLocalAddress(const QList<InterfaceAddress>& addresses)
{
    for (const InterfaceAddress& a : addresses) {
        // Tests both the interface's loopback flag and the address itself; the first qualifying
        // entry in list order wins.
        if (a.up && !a.loopback && a.address.protocol() == QAbstractSocket::IPv4Protocol && !a.address.isLoopback())
            return a.address.toString();
    }
    return QStringLiteral("0.0.0.0");
}

QString LocalIPAddress()
{
    QList<InterfaceAddress> addresses;
    for (const QNetworkInterface& nic : QNetworkInterface::allInterfaces()) {
        const auto flags = nic.flags();
        for (const QNetworkAddressEntry& entry : nic.addressEntries())
            addresses.append({flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning),
                              flags.testFlag(QNetworkInterface::IsLoopBack), entry.ip()});
    }
    return PickLocalAddress(addresses);
}

namespace {

std::string ToStd(const QByteArray& bytes)
{
    return bytes.toStdString();
}

QByteArray ToQt(const std::string& text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

QByteArray RegistrationQuery(bool add, const QString& id, const QString& ip, const DirectoryState& state)
{
    RegistrationFields fields;
    fields.server = ToStd(state.server);
    fields.camera = ToStd(state.camera);
    fields.users = state.users;
    fields.maxUsers = state.maxUsers;
    fields.cameraPresent = state.cameraPresent;
    fields.matches.reserve(state.matches.size());
    for (const DirectoryMatch& m : state.matches)
        fields.matches.push_back({ToStd(m.id), ToStd(m.camera), m.ended, m.frames, m.bytes});
    return ToQt(RegistrationQueryText(add, id.toLatin1().toStdString(), ip.toLatin1().toStdString(), fields));
}

QByteArray DeleteQuery(const QString& ip)
{
    return ToQt(DeleteQueryText(ip.toLatin1().toStdString()));
}

DirectoryClient::DirectoryClient(QString url, Identity identity, std::function<DirectoryState()> state,
                                 QObject* parent)
    : QObject(parent), url_(url.toUtf8()), identity_(std::move(identity)), LOCALHOST(identity_.LOCALHOST),
      state_(std::move(state))
{
    // Both timers are one-shot and lead to sendWaitingModify, which checks every condition again
    // before sending.
    gap_.setSingleShot(true);
    connect(&gap_, &QTimer::timeout, this, &DirectoryClient::sendWaitingModify);
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &DirectoryClient::sendWaitingModify);
    connect(&network_, &QNetworkAccessManager::finished, this, &DirectoryClient::onFinished);
}

DirectoryClient::~DirectoryClient()
{
    if (reply_) {
        // Disconnected before the abort, so no signal from the reply reaches an object being
        // destroyed.
        reply_->disconnect(this);
        reply_->abort();
    }
}

bool DirectoryClient::busy() const
{
    return reply_ != nullptr || modifyWaiting_;
}

void DirectoryClient::UpdateDirectory(bool Delete)
{
    // The first call makes the id and saves it at once, so later runs register under the same id.
    if (identity_.gID->isEmpty()) {
        *identity_.gID = NewGUIDText();
        if (identity_.save)
            identity_.save();
    }
    // The address is worked out once and kept for every later request, the delete included.
    if (LOCALHOST.isEmpty()) {
        LOCALHOST = LocalIPAddress();
        if (identity_.LOCALPORT != proto::kDefaultPort)
            LOCALHOST += QLatin1Char(':') + QString::number(identity_.LOCALPORT);
    }

    if (Delete) {
        // Connections that close after the delete must not bring the entry back.
        deleted_ = true;
        abandon();
        send(DeleteQuery(LOCALHOST));
        return;
    }
    if (deleted_)
        return;
    // Only the first non-delete call sends an add. If it fails, retryLater brings the registration
    // back as a modify.
    if (gAddPending) {
        gAddPending = false;
        abandon();
        send(RegistrationQuery(true, *identity_.gID, LOCALHOST, state_()));
        return;
    }
    modifyWaiting_ = true;
    // Otherwise the modify waits for the reply under way, the gap or the retry time, and whichever
    // ends calls sendWaitingModify.
    if (!reply_ && !gap_.isActive() && !retry_.isActive())
        sendWaitingModify();
}

void DirectoryClient::sendWaitingModify()
{
    if (!modifyWaiting_ || reply_ || deleted_ || retry_.isActive())
        return;
    // Keeps sends kGapMs apart: after a send 100 ms ago, the gap timer waits the remaining 150 ms.
    if (lastSent_.isValid() && lastSent_.elapsed() < kGapMs) {
        gap_.start(static_cast<int>(kGapMs - lastSent_.elapsed()));
        return;
    }
    modifyWaiting_ = false;
    // The state is read only now, so everything that changed while the modify waited goes in one
    // request.
    send(RegistrationQuery(false, *identity_.gID, LOCALHOST, state_()));
}

void DirectoryClient::abandon()
{
    modifyWaiting_ = false;
    gap_.stop();
    retry_.stop();
    if (reply_) {
        QNetworkReply* old = reply_;
        // reply_ is cleared before the abort, so if the manager's finished signal still arrives,
        // onFinished sees a stale reply and only deletes it.
        reply_ = nullptr;
        old->disconnect(this);
        old->abort();
        old->deleteLater();
    }
}

void DirectoryClient::send(const QByteArray& query)
{
    // Started even for a bad URL, so the gap also holds after a dropped request.
    lastSent_.start();
    // Decides later whether a failure is retried; a delete never is.
    replyIsDelete_ = query.startsWith("?todo=delete");
    const QUrl url = QUrl::fromEncoded(url_ + query);
    if (url_.isEmpty() || !url.isValid()) {
        // A bad URL is dropped like any failed request; nothing waits on it.
        QTimer::singleShot(0, this, [this] {
            emit noticeAnswered(false);
            if (!busy())
                emit idle();
        });
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(kTimeoutMs);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("OrvantaS"));
    reply_ = network_.get(request);
}

void DirectoryClient::onFinished(QNetworkReply* reply)
{
    // Every finished reply is deleted, abandoned ones included.
    reply->deleteLater();
    if (reply != reply_)
        return;
    reply_ = nullptr;
    // Status is 0 when no HTTP answer came, and 0 fails the 2xx test.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool ok = reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
    emit noticeAnswered(ok);
    if (ok && !replyIsDelete_) {
        retryMs_ = 0;
        lastRefusal_ = 0;
    }
    if (!ok && !replyIsDelete_ && !deleted_) {
        // Only HTTP refusals are logged, each distinct status once: two 429s in a row give one
        // line, and a 503 in between gives another. Network errors retry without a line.
        if (status >= 300 && status != lastRefusal_) {
            lastRefusal_ = status;
            QByteArray reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
            emit consoleLine("Directory refused the registration: " + QByteArray::number(status) +
                             (reason.isEmpty() ? QByteArray() : ' ' + reason));
        }
        retryLater(reply->rawHeader("Retry-After"));
    }
    // Once a retry is scheduled this returns at once, because retry_ is active.
    if (modifyWaiting_)
        sendWaitingModify();
    if (!busy())
        emit idle();
}

void DirectoryClient::retryLater(const QByteArray& retryAfter)
{
    // The wait doubles from the last one: 1 s, 2 s, 4 s and so on, capped at 300 s.
    retryMs_ = retryMs_ == 0 ? kFirstRetryMs : std::min(retryMs_ * 2, kLastRetryMs);
    int wait = retryMs_;
    bool isNumber = false;
    const qint64 seconds = retryAfter.trimmed().toLongLong(&isNumber);
    // A numeric Retry-After replaces the backoff within the same bounds: "120" waits 120 s and "0"
    // still waits 1 s. The date form is not a number and keeps the backoff.
    if (isNumber && seconds >= 0)
        wait = static_cast<int>(std::clamp<qint64>(seconds * 1000, kFirstRetryMs, kLastRetryMs));
    // What goes then is the state of that moment.
    modifyWaiting_ = true;
    // The gap timer is stopped so that only retry_ leads back to sendWaitingModify.
    gap_.stop();
    retry_.start(wait);
}

} // namespace orv::server
