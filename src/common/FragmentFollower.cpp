#include "FragmentFollower.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

#include "Catalogue.h"
#include "FrameRun.h"
#include "HttpGet.h"

namespace orv {

struct FragmentFollower::Fetch {
    HttpGet* reply = nullptr;
    std::uint64_t generation = 0;
    std::int32_t from = 0; // 0: broadcast.json
    std::int32_t to = 0;
    bool next = false; // the blocking request for the next frame
    qint64 cap = 0;
    qint64 started = 0;
    qint64 firstByte = -1; // when its first byte was seen (to a tick)
    qint64 received = 0;
    int status = 0;
    QByteArray state;   // broadcast.json's body
    QByteArray pending; // read from the reply, not parsed yet
    qsizetype parsed = 0;
    FrameRun run; // the frames of the body
    bool drainPosted = false;
};

namespace {

constexpr int kTickMs = 250;

} // namespace

FragmentFollower::FragmentFollower(QUrl base, QObject* parent)
    : QObject(parent), base_(std::move(base))
{
    QString path = base_.path();
    if (!path.endsWith('/'))
        base_.setPath(path + '/');
    base_.setQuery(QString());
    base_.setFragment(QString());
    clock_.start();
    poll_.setInterval(kTickMs);
    connect(&poll_, &QTimer::timeout, this, &FragmentFollower::onTick);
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
    schedule();
}

void FragmentFollower::stop()
{
    running_ = false;
    poll_.stop();
    std::vector<HttpGet*> replies;
    for (const auto& [reply, f] : fetches_)
        replies.push_back(reply);
    for (HttpGet* reply : replies)
        remove(reply);
    for (std::uint8_t& s : frames_)
        if ((s & 3) == kAsked)
            s &= ~std::uint8_t{3};
}

qint64 FragmentFollower::bytesInFlight() const
{
    qint64 total = 0;
    for (const auto& [reply, f] : fetches_)
        total += kPiece + static_cast<qint64>(f->run.bufferedBytes()) + f->state.size() + f->pending.size();
    return total;
}

QUrl FragmentFollower::urlFor(const QString& path) const
{
    return base_.resolved(QUrl(path));
}

void FragmentFollower::onTick()
{
    if (!running_)
        return;
    poll();
    // A request that trickles on for ever under its caps. Its time counts from
    // its first byte: a held request for the next frame waits for nothing but
    // that frame, and the no-byte timeout bounds the wait.
    std::vector<HttpGet*> late;
    for (const auto& [reply, f] : fetches_) {
        const qint64 got = reply->bytesReceived();
        if (got == 0)
            continue;
        if (f->firstByte < 0)
            f->firstByte = now();
        const qint64 age = now() - f->firstByte;
        if (age > timing_.graceMs && got * 1000 < timing_.minBytesPerSecond * age)
            late.push_back(reply);
    }
    for (HttpGet* reply : late)
        if (const auto it = fetches_.find(reply); it != fetches_.end())
            failed(*it->second, Failure::Network);
    schedule();
}

void FragmentFollower::poll()
{
    if (!running_ || stateReply_)
        return;
    auto* reply = new HttpGet(urlFor(QStringLiteral("broadcast.json")), kPiece, timing_.noByteMs, this);
    auto f = std::make_unique<Fetch>();
    f->reply = reply;
    f->generation = generation_;
    f->cap = kMaxStateBytes;
    f->started = now();
    fetches_[reply] = std::move(f);
    stateReply_ = reply;
    connect(reply, &HttpGet::metaDataChanged, this, [this, reply] { onReadable(reply); });
    connect(reply, &HttpGet::readyRead, this, [this, reply] { onReadable(reply); });
    connect(reply, &HttpGet::finished, this, [this, reply] { onReadable(reply); });
}

void FragmentFollower::request(std::int32_t from, std::int32_t to, bool next)
{
    for (std::int32_t n = from; n <= std::min(to, known_); ++n)
        frames_[static_cast<std::size_t>(n - 1)] = (frames_[static_cast<std::size_t>(n - 1)] & kHole) | kAsked;
    const QString which = from == to ? QString::number(from) : QStringLiteral("%1-%2").arg(from).arg(to);
    auto* reply = new HttpGet(urlFor(QStringLiteral("b/%1/%2").arg(id_, which)), kPiece, timing_.noByteMs, this);
    auto f = std::make_unique<Fetch>();
    f->reply = reply;
    f->generation = generation_;
    f->from = from;
    f->to = to;
    f->next = next;
    f->cap = from == to ? kMaxFrameBody : kMaxRunBody;
    f->started = now();
    f->run = FrameRun(from, to, static_cast<std::size_t>(f->cap));
    fetches_[reply] = std::move(f);
    if (next)
        nextReply_ = reply;
    connect(reply, &HttpGet::metaDataChanged, this, [this, reply] { onReadable(reply); });
    connect(reply, &HttpGet::readyRead, this, [this, reply] { onReadable(reply); });
    connect(reply, &HttpGet::finished, this, [this, reply] { onReadable(reply); });
}

void FragmentFollower::onReadable(HttpGet* reply)
{
    const auto it = fetches_.find(reply);
    if (it == fetches_.end() || it->second->drainPosted)
        return;
    drain(reply);
}

// What Qt holds of a body is taken at once, so that nothing piles up there
// (past the cap it is refused unread); it is parsed one piece per call, and
// what is left waits for the next turn of the event loop.
void FragmentFollower::drain(HttpGet* reply)
{
    const auto it = fetches_.find(reply);
    if (it == fetches_.end())
        return;
    Fetch& f = *it->second;
    f.drainPosted = false;
    if (f.status == 0) {
        f.status = reply->status();
        if (f.status != 0 && reply->contentLength() > f.cap) {
            failed(f, Failure::TooLarge);
            return;
        }
    }
    if (const qint64 available = reply->bytesAvailable(); available > 0) {
        if (f.received + available > f.cap) {
            failed(f, Failure::TooLarge);
            return;
        }
        f.received += available;
        if (f.from == 0 || f.status == 200)
            f.pending += reply->read(available);
        else
            reply->skip(available); // the text of an error: counted, not kept
        if (bytesInFlight() > kBudget) {
            failed(f, Failure::TooLarge);
            return;
        }
    }
    if (f.parsed < f.pending.size()) {
        const qsizetype take = std::min<qsizetype>(kPiece, f.pending.size() - f.parsed);
        const char* piece = f.pending.constData() + f.parsed;
        f.parsed += take;
        if (f.from == 0) {
            f.state.append(piece, take);
        } else {
            f.run.feed(std::string_view(piece, static_cast<std::size_t>(take)));
            if (!takeFrames(f))
                return;
        }
        if (f.parsed == f.pending.size()) {
            f.pending.clear();
            f.parsed = 0;
        } else {
            f.drainPosted = true;
            QMetaObject::invokeMethod(this, [this, reply] { drain(reply); }, Qt::QueuedConnection);
            return;
        }
    }
    if (reply->isFinished() && reply->bytesAvailable() == 0)
        conclude(reply);
}

// Hands on the frames complete so far; false when the fetch is gone (refused,
// or the broadcast changed meanwhile).
bool FragmentFollower::takeFrames(Fetch& f)
{
    HttpGet* reply = f.reply;
    const std::uint64_t generation = f.generation;
    proto::Bytes message;
    for (;;) {
        std::int32_t n = 0;
        const auto next = f.run.next(message, n);
        if (next == FrameRun::Next::Junk) {
            failed(f, Failure::Junk);
            return false;
        }
        if (next == FrameRun::Next::TooLarge) {
            failed(f, Failure::TooLarge);
            return false;
        }
        if (next == FrameRun::Next::NeedMore)
            break;
        if (generation != generation_)
            return false;
        if (n > known_)
            grow(n);
        if (!begun_) {
            begun_ = true;
            emit broadcastBegun(camera_, 0);
            if (!running_ || generation != generation_ || !fetches_.count(reply))
                return false;
        }
        std::uint8_t& s = frames_[static_cast<std::size_t>(n - 1)];
        if ((s & 3) == kHave)
            continue;
        s = kHave | (s & kHole);
        retry_.erase(n);
        ++delivered_;
        emit frame(n, message);
        if (!running_ || generation != generation_ || !fetches_.count(reply))
            return false;
    }
    if (bytesInFlight() > kBudget) {
        failed(f, Failure::TooLarge);
        return false;
    }
    return true;
}

void FragmentFollower::conclude(HttpGet* reply)
{
    Fetch& f = *fetches_.at(reply);
    if (f.status == 0)
        f.status = reply->status();
    if (f.from == 0) {
        onState(f);
        return;
    }
    if (f.status == 404 || f.status == 410) {
        failed(f, Failure::NotFound);
        return;
    }
    if (reply->failed() || f.status != 200) {
        failed(f, Failure::Network);
        return;
    }
    if (!f.run.complete()) {
        failed(f, Failure::Junk);
        return;
    }
    if (f.next)
        nextAfter_ = 0; // the one after it, at once
    remove(reply);
    schedule();
    checkEnd();
}

void FragmentFollower::failed(Fetch& f, Failure why)
{
    HttpGet* reply = f.reply;
    const std::int32_t from = f.from;
    const std::int32_t to = f.to;
    const bool next = f.next;
    const qint64 took = now() - f.started;
    const bool current = f.generation == generation_;
    remove(reply);
    if (!running_)
        return;
    if (from == 0) {
        emit unreachable(why == Failure::TooLarge
                             ? QStringLiteral("broadcast.json larger than %1 bytes").arg(kMaxStateBytes)
                             : QStringLiteral("broadcast.json took too long"),
                         !reached_);
        return;
    }
    if (!current)
        return;
    if (next) {
        // A hold that ran out: at once again; anything else: after a pause.
        nextAfter_ = why == Failure::NotFound && took >= kPollMs ? 0 : now() + kPollMs;
    }
    std::vector<std::int32_t> holes;
    const bool oneByOne = from != to && (why == Failure::NotFound || why == Failure::TooLarge);
    if (oneByOne)
        singly_.insert(from);
    for (std::int32_t n = from; n <= std::min(to, known_); ++n) {
        std::uint8_t& s = frames_[static_cast<std::size_t>(n - 1)];
        if ((s & 3) == kHave)
            continue;
        s &= kHole; // wanted again
        if (oneByOne)
            continue;
        Retry& r = retry_[n];
        r.due = now() + std::min<qint64>(qint64{kRetryFirstMs} << std::min(r.attempts, 8), kRetryMaxMs);
        ++r.attempts;
        if (why == Failure::NotFound && !(s & kHole)) {
            s |= kHole;
            holes.push_back(n);
        }
    }
    const std::uint64_t generation = generation_;
    for (const std::int32_t n : holes) {
        emit missing(n);
        if (!running_ || generation != generation_)
            return;
    }
    schedule();
    checkEnd();
}

void FragmentFollower::remove(HttpGet* reply)
{
    const auto it = fetches_.find(reply);
    if (it == fetches_.end())
        return;
    const std::unique_ptr<Fetch> f = std::move(it->second);
    fetches_.erase(it);
    if (stateReply_ == reply)
        stateReply_ = nullptr;
    if (nextReply_ == reply)
        nextReply_ = nullptr;
    reply->disconnect(this);
    if (!reply->isFinished())
        reply->abort();
    reply->deleteLater();
}

void FragmentFollower::onState(Fetch& f)
{
    HttpGet* reply = f.reply;
    const QByteArray body = std::move(f.state);
    const int status = f.status;
    const bool netError = reply->failed();
    const QString netWhy = reply->errorString();
    remove(reply);
    if (!running_)
        return;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (netError || status != 200 || error.error != QJsonParseError::NoError ||
        !doc.isObject()) {
        const QString why = netError ? netWhy : QStringLiteral("HTTP status %1").arg(status);
        emit unreachable(why, !reached_);
        return;
    }
    const QJsonObject state = doc.object();
    const QString id = state.value(QLatin1String("broadcast")).toString();
    const double highest = state.value(QLatin1String("highest")).toDouble(-1);
    bool plain = !id.isEmpty() && id.size() <= 64;
    for (const QChar c : id)
        plain = plain && c.unicode() < 0x80 && (c.isLetterOrNumber() || c == '-' || c == '_');
    if (!plain || highest < 0 || highest > proto::kMaxFrameNumber) {
        emit unreachable(QStringLiteral("not a broadcast state"), !reached_);
        return;
    }
    if (!reached_) {
        reached_ = true;
        emit reached();
        if (!running_)
            return;
    }
    if (id != id_)
        beginBroadcast(id);
    camera_ = state.value(QLatin1String("camera")).toString().toLatin1();
    grow(static_cast<std::int32_t>(highest));
    end_ = state.value(QLatin1String("done")).toBool()         ? 1
           : state.value(QLatin1String("terminated")).toBool() ? 2
                                                               : 0;
    if (known_ == 0) {
        if (!begun_)
            emit waiting();
        schedule();
        return;
    }
    if (!begun_) {
        begun_ = true;
        const std::uint64_t generation = generation_;
        emit broadcastBegun(camera_, known_);
        if (!running_ || generation != generation_)
            return;
    }
    schedule();
    checkEnd();
}

// A new broadcast upstream: what is under way for the old one is dropped.
void FragmentFollower::beginBroadcast(const QString& id)
{
    std::vector<HttpGet*> old;
    for (const auto& [reply, f] : fetches_)
        if (f->from != 0)
            old.push_back(reply);
    for (HttpGet* reply : old)
        remove(reply);
    id_ = id;
    ++generation_;
    begun_ = false;
    known_ = 0;
    delivered_ = 0;
    end_ = 0;
    endSent_ = false;
    nextAfter_ = 0;
    frames_.clear();
    frames_.shrink_to_fit();
    firstWanted_ = 1;
    retry_.clear();
    singly_.clear();
}

void FragmentFollower::grow(std::int32_t highest)
{
    if (highest <= known_)
        return;
    known_ = highest;
    frames_.resize(static_cast<std::size_t>(known_), kWanted);
    // The next-frame request under way covers its frame.
    if (nextReply_) {
        const std::int32_t n = fetches_.at(nextReply_)->from;
        if (n <= known_ && (frames_[static_cast<std::size_t>(n - 1)] & 3) == kWanted)
            frames_[static_cast<std::size_t>(n - 1)] |= kAsked;
    }
}

void FragmentFollower::schedule()
{
    if (!running_ || id_.isEmpty())
        return;
    const qint64 t = now();
    if (!nextReply_ && end_ == 0 && t >= nextAfter_ && known_ < proto::kMaxFrameNumber)
        request(known_ + 1, known_ + 1, true);

    int fetching = 0;
    for (const auto& [reply, f] : fetches_)
        fetching += f->from != 0 && !f->next;
    while (firstWanted_ <= known_ && (frames_[static_cast<std::size_t>(firstWanted_ - 1)] & 3) == kHave)
        ++firstWanted_;
    const auto wantedNow = [&](std::int32_t n) {
        if ((frames_[static_cast<std::size_t>(n - 1)] & 3) != kWanted)
            return false;
        const auto it = retry_.find(n);
        return it == retry_.end() || it->second.due <= t;
    };
    int steps = 0;
    for (std::int32_t k = firstWanted_; k <= known_ && fetching < kMaxFetches && steps < 4096; ++steps) {
        if (!wantedNow(k)) {
            ++k;
            continue;
        }
        const std::int32_t runStart = (k - 1) / kRun * kRun + 1;
        const std::int32_t runEnd = runStart + kRun - 1;
        bool whole = k == runStart && runEnd <= known_ && !singly_.count(runStart);
        for (std::int32_t n = runStart; whole && n <= runEnd; ++n)
            whole = (frames_[static_cast<std::size_t>(n - 1)] & 3) == kWanted && !retry_.count(n);
        if (whole) {
            request(runStart, runEnd, false);
            k = runEnd + 1;
        } else {
            request(k, k, false);
            ++k;
        }
        ++fetching;
    }
}

void FragmentFollower::checkEnd()
{
    if (!running_ || !begun_ || end_ == 0 || endSent_)
        return;
    for (std::int32_t n = firstWanted_; n <= known_; ++n) {
        const std::uint8_t s = frames_[static_cast<std::size_t>(n - 1)];
        if ((s & 3) != kHave && !(s & kHole))
            return;
    }
    endSent_ = true;
    emit ended(end_ == 1);
}

} // namespace orv
