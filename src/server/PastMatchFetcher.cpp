#include "PastMatchFetcher.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <vector>

#include "Catalogue.h"
#include "FrameRun.h"
#include "HttpGet.h"

namespace orv::server {

struct PastMatchFetcher::Job {
    QString id;
    HttpGet* reply = nullptr;
    bool archive = true; // the request under way is archive.json
    qint64 cap = 0;
    qint64 received = 0;
    qint64 firstByte = -1; // when its first byte was seen (to a tick)
    QByteArray body;       // archive.json
    FrameRun run;          // the frames of a run
    PastMatch match;
    std::int32_t next = 1;    // the first frame not handed on yet
    std::int32_t size = kRun; // frames in the runs asked for now
    std::int32_t delivered = 0;
    std::int32_t holes = 0; // frames upstream does not have
    int failures = 0;       // of the request under way
    qint64 due = -1;        // when it goes again; -1: not waiting
};

namespace {

constexpr int kTickMs = 250;
// A match upstream that lacks more frames than this is no match to copy
// (nor is one that is gone: every frame of it is missing).
constexpr std::int32_t kMaxHoles = 16;

// A run's address below the upstream base; one frame is named alone.
QString RunPath(const QString& id, std::int32_t from, std::int32_t to)
{
    return from == to ? QStringLiteral("a/%1/%2").arg(id).arg(from)
                      : QStringLiteral("a/%1/%2-%3").arg(id).arg(from).arg(to);
}

std::int64_t IsoMs(const QJsonValue& value)
{
    const QDateTime t = QDateTime::fromString(value.toString(), Qt::ISODate);
    return t.isValid() ? t.toMSecsSinceEpoch() : 0;
}

} // namespace

PastMatchFetcher::PastMatchFetcher(QUrl base, QObject* parent) : QObject(parent), base_(std::move(base))
{
    if (!base_.path().endsWith('/'))
        base_.setPath(base_.path() + '/');
    base_.setQuery(QString());
    base_.setFragment(QString());
    clock_.start();
    tick_.setInterval(kTickMs);
    connect(&tick_, &QTimer::timeout, this, &PastMatchFetcher::onTick);
}

PastMatchFetcher::~PastMatchFetcher()
{
    stop();
}

void PastMatchFetcher::fetch(const QString& id)
{
    if (jobs_.count(id) || std::find(queue_.begin(), queue_.end(), id) != queue_.end())
        return;
    if (!proto::IsMatchId(id.toStdString())) {
        emit ended(id, false);
        return;
    }
    if (queue_.size() >= static_cast<std::size_t>(kMaxQueued)) {
        emit consoleLine("Edge: cannot fetch match " + id.toLatin1() + " from " + base_.toString().toUtf8() +
                         ": too many matches asked for at once");
        emit ended(id, false);
        return;
    }
    queue_.push_back(id);
    startNext();
}

void PastMatchFetcher::stop()
{
    tick_.stop();
    queue_.clear();
    for (auto& [id, job] : jobs_) {
        if (job->reply) {
            job->reply->disconnect(this);
            job->reply->abort();
            job->reply->deleteLater();
        }
    }
    jobs_.clear();
}

void PastMatchFetcher::startNext()
{
    while (jobs_.size() < static_cast<std::size_t>(kAtOnce) && !queue_.empty()) {
        const QString id = queue_.front();
        queue_.pop_front();
        auto job = std::make_unique<Job>();
        job->id = id;
        Job& j = *job;
        jobs_[id] = std::move(job);
        request(j);
    }
    if (!jobs_.empty() && !tick_.isActive())
        tick_.start();
}

void PastMatchFetcher::request(Job& job)
{
    QString path;
    if (job.archive) {
        path = QStringLiteral("archive.json");
        job.cap = kMaxArchiveBody;
    } else {
        // Aligned to the run size, so that every edge asks for the same address.
        const std::int32_t from = (job.next - 1) / job.size * job.size + 1;
        const std::int32_t to = std::min(
            {from + job.size - 1, static_cast<std::int32_t>(job.match.frames) + job.holes, proto::kMaxFrameNumber});
        path = RunPath(job.id, from, to);
        job.cap = from == to ? kMaxFrameBody : kMaxRunBody;
        job.run = FrameRun(from, to, static_cast<std::size_t>(job.cap));
    }
    job.received = 0;
    job.firstByte = -1;
    job.body.clear();
    job.due = -1;
    auto* reply = new HttpGet(urlFor(path), kPiece, timing_.noByteMs, this);
    job.reply = reply;
    const QString id = job.id;
    connect(reply, &HttpGet::metaDataChanged, this, [this, id] { onReadable(id); });
    connect(reply, &HttpGet::readyRead, this, [this, id] { onReadable(id); });
    connect(reply, &HttpGet::finished, this, [this, id] { onReadable(id); });
}

// What the reply holds is taken at once (it holds a piece at most); a body
// past its cap is refused unread.
void PastMatchFetcher::onReadable(const QString& id)
{
    const auto it = jobs_.find(id);
    if (it == jobs_.end() || !it->second->reply)
        return;
    Job& job = *it->second;
    HttpGet* reply = job.reply;
    const int status = reply->status();
    if (status != 0 && (reply->contentLength() > job.cap || job.received + reply->bytesAvailable() > job.cap)) {
        if (job.archive)
            fail(job, QStringLiteral("archive.json is larger than %1 bytes").arg(job.cap));
        else
            concluded(job); // a run too large is a run refused
        return;
    }
    if (const qint64 available = reply->bytesAvailable(); available > 0) {
        job.received += available;
        const QByteArray piece = reply->read(available);
        if (job.archive && status == 200) {
            job.body += piece;
        } else if (status == 200) {
            job.run.feed(std::string_view(piece.constData(), static_cast<std::size_t>(piece.size())));
            if (!takeFrames(job))
                return;
        }
    }
    if (reply->isFinished() && reply->bytesAvailable() == 0)
        concluded(job);
}

// Hands on the frames complete so far; false when the job is over.
bool PastMatchFetcher::takeFrames(Job& job)
{
    const QString id = job.id;
    proto::Bytes message;
    for (;;) {
        std::int32_t n = 0;
        const FrameRun::Next next = job.run.next(message, n);
        if (next == FrameRun::Next::NeedMore)
            return true;
        if (next == FrameRun::Next::TooLarge) {
            fail(job, QStringLiteral("frame %1 is larger than %2 bytes").arg(job.run.expected()).arg(job.cap));
            return false;
        }
        if (next == FrameRun::Next::Junk) {
            fail(job, QStringLiteral("%1 holds no frame %2 in its place (a bad checksum or another frame)")
                          .arg(RunPath(id, job.run.from(), job.run.to()))
                          .arg(job.run.expected()));
            return false;
        }
        if (n < job.next)
            continue; // handed on before this request went again
        job.next = n + 1;
        ++job.delivered;
        message += proto::kEol;
        emit frame(id, n, std::make_shared<const std::string>(std::move(message)));
        message = {};
        const auto it = jobs_.find(id);
        if (it == jobs_.end() || it->second.get() != &job)
            return false;
    }
}

void PastMatchFetcher::concluded(Job& job)
{
    HttpGet* reply = job.reply;
    const int status = reply->status();
    const bool broken = reply->failed();
    const QString why = reply->errorString();
    const bool tooLarge =
        status == 200 && (reply->contentLength() > job.cap || job.received + reply->bytesAvailable() > job.cap);
    job.reply = nullptr;
    reply->disconnect(this);
    if (!reply->isFinished())
        reply->abort();
    reply->deleteLater();

    if (job.archive) {
        if (broken || status == 0 || status >= 500) {
            retry(job, broken || status == 0 ? why : QStringLiteral("archive.json: HTTP status %1").arg(status));
            return;
        }
        if (status != 200) {
            fail(job, QStringLiteral("archive.json: HTTP status %1").arg(status));
            return;
        }
        onArchive(job);
        return;
    }
    const std::int32_t from = job.run.from();
    const std::int32_t to = job.run.to();
    if (tooLarge || status == 404 || status == 410) {
        if (from != to) {
            // Larger than the origin sends at once, or a frame missing in it.
            do
                job.size = std::max(1, job.size / kShrink);
            while (job.size > 1 && job.size >= to - from + 1);
            job.failures = 0;
            request(job);
            return;
        }
        if (tooLarge) {
            fail(job, QStringLiteral("frame %1 is larger than %2 bytes").arg(from).arg(job.cap));
            return;
        }
        if (++job.holes > kMaxHoles) {
            fail(job, QStringLiteral("more than %1 of its frames are not there (HTTP %2)").arg(kMaxHoles).arg(status));
            return;
        }
        job.next = from + 1;
        nextRun(job);
        return;
    }
    if (broken || status == 0 || status >= 500) {
        retry(job, broken || status == 0 ? why : QStringLiteral("HTTP status %1").arg(status));
        return;
    }
    if (status != 200) {
        fail(job, QStringLiteral("HTTP status %1").arg(status));
        return;
    }
    if (!job.run.complete()) {
        fail(job,
             QStringLiteral("%1 ends before frame %2 is whole").arg(RunPath(job.id, from, to)).arg(job.run.expected()));
        return;
    }
    nextRun(job);
}

void PastMatchFetcher::onArchive(Job& job)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(job.body, &error);
    job.body.clear();
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        fail(job, QStringLiteral("archive.json is not a list of matches"));
        return;
    }
    QJsonObject found;
    for (const QJsonValue& m : doc.object().value(QLatin1String("matches")).toArray()) {
        if (m.toObject().value(QLatin1String("id")).toString() == job.id) {
            found = m.toObject();
            break;
        }
    }
    if (found.isEmpty()) {
        fail(job, QStringLiteral("not in its archive"));
        return;
    }
    // Only a finished match has immutable fragments.
    if (!found.value(QLatin1String("fragments")).isString()) {
        fail(job, QStringLiteral("not finished there"));
        return;
    }
    const double frames = found.value(QLatin1String("frames")).toDouble(0);
    if (frames < 1 || frames > proto::kMaxFrameNumber) {
        fail(job, QStringLiteral("its archive gives %1 frames").arg(frames));
        return;
    }
    PastMatch& m = job.match;
    m.id = job.id.toStdString();
    m.cameraName = found.value(QLatin1String("camera")).toString().toLatin1().toStdString();
    m.startMs = IsoMs(found.value(QLatin1String("start")));
    m.endMs = std::max(IsoMs(found.value(QLatin1String("end"))), m.startMs);
    m.bytes = static_cast<std::uint64_t>(std::max(0.0, found.value(QLatin1String("bytes")).toDouble(0)));
    m.frames = static_cast<std::size_t>(frames);
    m.done = found.value(QLatin1String("done")).toBool();
    job.archive = false;
    job.failures = 0;
    const QString id = job.id;
    emit begun(m);
    const auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second.get() != &job)
        return;
    request(job);
}

void PastMatchFetcher::nextRun(Job& job)
{
    if (job.delivered >= static_cast<std::int32_t>(job.match.frames)) {
        emit consoleLine("Edge: fetched match " + job.id.toLatin1() + " from " + base_.toString().toUtf8() + " (" +
                         QByteArray::number(job.delivered) + " frames)");
        finish(job.id, true);
        return;
    }
    // Past a refused run, runs grow again where a larger one would start.
    while (job.size < kRun && (job.next - 1) % (job.size * kShrink) == 0)
        job.size *= kShrink;
    job.failures = 0;
    request(job);
}

void PastMatchFetcher::retry(Job& job, const QString& why)
{
    if (++job.failures >= kAttempts) {
        fail(job, why);
        return;
    }
    job.due = clock_.elapsed() + (qint64{timing_.retryMs} << (job.failures - 1));
}

void PastMatchFetcher::fail(Job& job, const QString& why)
{
    emit consoleLine("Edge: cannot fetch match " + job.id.toLatin1() + " from " + base_.toString().toUtf8() + ": " +
                     why.toUtf8());
    finish(job.id, false);
}

void PastMatchFetcher::finish(QString id, bool complete)
{
    const auto it = jobs_.find(id);
    if (it == jobs_.end())
        return;
    if (HttpGet* reply = it->second->reply) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    jobs_.erase(it);
    emit ended(id, complete);
    startNext();
    if (jobs_.empty())
        tick_.stop();
}

void PastMatchFetcher::onTick()
{
    const qint64 now = clock_.elapsed();
    std::vector<QString> due;
    std::vector<QString> late;
    for (auto& [id, job] : jobs_) {
        if (!job->reply) {
            if (job->due >= 0 && job->due <= now)
                due.push_back(id);
            continue;
        }
        // Time counts from the first byte: an origin may take a moment to
        // start, and the no-byte timeout bounds that.
        const qint64 got = job->reply->bytesReceived();
        if (got == 0)
            continue;
        if (job->firstByte < 0)
            job->firstByte = now;
        const qint64 age = now - job->firstByte;
        if (age > timing_.graceMs && got * 1000 < timing_.minBytesPerSecond * age)
            late.push_back(id);
    }
    for (const QString& id : due)
        if (const auto it = jobs_.find(id); it != jobs_.end() && !it->second->reply)
            request(*it->second);
    for (const QString& id : late) {
        const auto it = jobs_.find(id);
        if (it == jobs_.end() || !it->second->reply)
            continue;
        Job& job = *it->second;
        HttpGet* reply = job.reply;
        job.reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
        retry(job, QStringLiteral("too slow"));
    }
}

} // namespace orv::server
