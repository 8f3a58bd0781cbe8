#include "FragmentFollower.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "Catalogue.h"
#include "MsgReader.h"
#include "ReceiveBuffer.h"

namespace orv {
namespace {

// The frames a fragment body holds: each a checked frame message, numbered
// from..to in order, and nothing else. Empty when the body is not that.
std::vector<proto::Bytes> SplitFrames(const QByteArray& body, std::int32_t from, std::int32_t to)
{
    proto::ReceiveBuffer buffer(proto::kStreamMessageLimit);
    buffer.feed(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
    std::vector<proto::Bytes> frames;
    proto::Bytes message;
    for (;;) {
        const auto next = buffer.next(message);
        if (next == proto::ReceiveBuffer::Next::Overflow)
            return {};
        if (next == proto::ReceiveBuffer::Next::NeedMore)
            break;
        std::int32_t code = 0;
        std::int32_t number = 0;
        const bool read = proto::DispatchMessage(message, [&](std::int32_t c, proto::MsgStream& msg) {
            code = c;
            proto::MsgReadKeys(msg, [&](std::int32_t key, proto::MsgStream& m) {
                if (key != proto::keyNumber)
                    return false;
                number = proto::MsgReadInt(m);
                return true;
            });
        });
        if (!read || code != proto::msgFrame || number != from + static_cast<std::int32_t>(frames.size()))
            return {};
        frames.push_back(std::move(message));
    }
    if (buffer.bufferedBytes() != 0 || frames.size() != static_cast<std::size_t>(to - from + 1))
        return {};
    return frames;
}

} // namespace

FragmentFollower::FragmentFollower(QUrl base, QObject* parent)
    : QObject(parent), base_(std::move(base)), net_(std::make_unique<QNetworkAccessManager>())
{
    QString path = base_.path();
    if (!path.endsWith('/'))
        base_.setPath(path + '/');
    base_.setQuery(QString());
    base_.setFragment(QString());
    poll_.setInterval(kPollMs);
    connect(&poll_, &QTimer::timeout, this, &FragmentFollower::poll);
}

FragmentFollower::~FragmentFollower()
{
    stop();
}

bool FragmentFollower::IsFollowable(const QString& address)
{
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
           !url.host().isEmpty();
}

void FragmentFollower::start()
{
    if (running_)
        return;
    running_ = true;
    poll_.start();
    poll();
}

void FragmentFollower::stop()
{
    running_ = false;
    poll_.stop();
    const auto replies = replies_;
    replies_.clear();
    for (QNetworkReply* reply : replies) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    stateReply_ = nullptr;
    asked_.clear();
}

QUrl FragmentFollower::urlFor(const QString& path) const
{
    return base_.resolved(QUrl(path));
}

void FragmentFollower::poll()
{
    if (!running_ || stateReply_)
        return;
    holdOff_ = false;
    QNetworkRequest request(urlFor(QStringLiteral("broadcast.json")));
    request.setTransferTimeout(kTimeoutMs);
    QNetworkReply* reply = net_->get(request);
    stateReply_ = reply;
    replies_.insert(reply);
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
        if (received > kMaxStateBytes)
            reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onState(reply); });
    // Requests that failed go again now, in order.
    schedule();
}

void FragmentFollower::onState(QNetworkReply* reply)
{
    replies_.erase(reply);
    reply->deleteLater();
    stateReply_ = nullptr;
    if (!running_)
        return;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (reply->error() != QNetworkReply::NoError || status != 200 || error.error != QJsonParseError::NoError ||
        !doc.isObject()) {
        const QString why = reply->error() != QNetworkReply::NoError ? reply->errorString()
                                                                     : QStringLiteral("HTTP status %1").arg(status);
        emit unreachable(why, !reached_);
        return;
    }
    const QJsonObject state = doc.object();
    const QString id = state.value(QLatin1String("broadcast")).toString();
    const double highest = state.value(QLatin1String("highest")).toDouble(-1);
    if (id.isEmpty() || id.size() > 64 || highest < 0 || highest > proto::kMaxFrameNumber) {
        emit unreachable(QStringLiteral("not a broadcast state"), !reached_);
        return;
    }
    if (!reached_) {
        reached_ = true;
        emit reached();
        if (!running_)
            return;
    }
    if (id != id_) {
        // A new broadcast upstream: what is under way for the old one is dropped.
        id_ = id;
        ++generation_;
        begun_ = false;
        highest_ = 0;
        delivered_ = 0;
        end_ = 0;
        endSent_ = false;
        arrived_.clear();
        asked_.clear();
        singly_.clear();
    }
    camera_ = state.value(QLatin1String("camera")).toString().toLatin1();
    highest_ = std::max(highest_, static_cast<std::int32_t>(highest));
    end_ = state.value(QLatin1String("done")).toBool()         ? 1
           : state.value(QLatin1String("terminated")).toBool() ? 2
                                                               : 0;
    if (highest_ == 0) {
        if (!begun_)
            emit waiting();
        return;
    }
    if (!begun_) {
        begun_ = true;
        const std::uint64_t generation = generation_;
        emit broadcastBegun(camera_, highest_);
        if (!running_ || generation != generation_)
            return;
    }
    schedule();
    deliver();
}

void FragmentFollower::schedule()
{
    if (!running_ || !begun_ || holdOff_)
        return;
    std::int32_t k = delivered_ + 1;
    while (static_cast<int>(replies_.size()) - (stateReply_ ? 1 : 0) < kMaxInFlight && k <= highest_) {
        if (arrived_.count(k) || asked_.count(k)) {
            ++k;
            continue;
        }
        const std::int32_t runStart = (k - 1) / kRun * kRun + 1;
        const std::int32_t runEnd = runStart + kRun - 1;
        if (k == runStart && runEnd <= highest_ && !singly_.count(runStart)) {
            request(runStart, runEnd);
            k = runEnd + 1;
        } else {
            request(k, k);
            ++k;
        }
    }
}

void FragmentFollower::request(std::int32_t from, std::int32_t to)
{
    for (std::int32_t n = from; n <= to; ++n)
        asked_.insert(n);
    const QString which = from == to ? QString::number(from) : QStringLiteral("%1-%2").arg(from).arg(to);
    QNetworkRequest req(urlFor(QStringLiteral("b/%1/%2").arg(id_, which)));
    req.setTransferTimeout(kTimeoutMs);
    QNetworkReply* reply = net_->get(req);
    replies_.insert(reply);
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
        if (received > kMaxFragmentBytes)
            reply->abort();
    });
    const std::uint64_t generation = generation_;
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, generation, from, to] { onFragment(reply, generation, from, to); });
}

void FragmentFollower::onFragment(QNetworkReply* reply, std::uint64_t generation, std::int32_t from, std::int32_t to)
{
    replies_.erase(reply);
    reply->deleteLater();
    if (!running_ || generation != generation_)
        return;
    for (std::int32_t n = from; n <= to; ++n)
        asked_.erase(n);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    std::vector<proto::Bytes> frames;
    if (reply->error() == QNetworkReply::NoError && status == 200)
        frames = SplitFrames(reply->readAll(), from, to);
    if (frames.empty()) {
        // A run with a hole in it upstream: its frames one by one. Anything
        // else: again after the next poll.
        if (from != to && status == 404)
            singly_.insert(from);
        holdOff_ = true;
        return;
    }
    for (std::int32_t n = from; n <= to; ++n)
        arrived_[n] = std::move(frames[static_cast<std::size_t>(n - from)]);
    deliver();
    schedule();
}

void FragmentFollower::deliver()
{
    const std::uint64_t generation = generation_;
    for (auto it = arrived_.begin(); it != arrived_.end() && it->first == delivered_ + 1; it = arrived_.begin()) {
        const proto::Bytes message = std::move(it->second);
        arrived_.erase(it);
        ++delivered_;
        emit frame(delivered_, message);
        if (!running_ || generation != generation_)
            return;
    }
    if (end_ != 0 && !endSent_ && delivered_ >= highest_) {
        endSent_ = true;
        emit ended(end_ == 1);
    }
}

} // namespace orv
