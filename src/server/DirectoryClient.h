// The relay's entry in the web directory: add, modify and delete requests by
// HTTP GET, never waiting for an answer on the event loop's time.
//
// One request is in flight at a time. A modify that finds one under way waits,
// and when it ends only the relay's state of that moment goes, at most every
// 250 ms: a crowd of joining viewers costs the directory a few requests, not
// one each. An add or a delete abandons whatever is under way.
//
// A registration that fails (no answer, or an error status) is sent again,
// as a modify with the state of that moment, after 1 s, 2 s, 4 s ... up to
// 5 minutes, or after the directory's Retry-After: a relay that comes up
// before its directory is listed once the directory is there, idle or not.
// Events meanwhile wait for that time. A refusal is one console line, once
// per status until another comes or a registration succeeds. The delete at
// the end is not repeated: the directory drops a relay that stopped anyway.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <vector>

class QNetworkReply;

namespace orv::server {

// Text for the directory's query: "~" and ";" are left out (they separate the
// directory's fields), a blank and every byte that would not reach the
// directory intact ("%", "#", control and non-ASCII bytes) are %XX-encoded.
QByteArray EncodeURLText(QByteArrayView text);

// A new identity in the braced registry form, upper case; empty on failure.
QString NewGUIDText();

struct InterfaceAddress {
    bool up = false;
    bool loopback = false;
    QHostAddress address;
};
// The first IPv4 address of an interface that is up and not loopback;
// "0.0.0.0" when there is none.
QString PickLocalAddress(const QList<InterfaceAddress>& addresses);
// The same over the machine's interfaces. (The host name resolves to
// 127.0.1.1 on many Linux systems, which no viewer can reach.)
QString LocalIPAddress();

// A finished broadcast the relay keeps, as the directory hears of it.
struct DirectoryMatch {
    QByteArray id; // what a link names: 1 to 64 of [A-Za-z0-9_-]
    QByteArray camera;
    qint64 ended = 0; // unix seconds
    quint64 frames = 0;
    quint64 bytes = 0;
};

// What an add or modify request tells.
struct DirectoryState {
    QByteArray server;
    QByteArray camera;
    qint32 users = 0;
    qint32 maxUsers = 0;
    bool cameraPresent = false;
    std::vector<DirectoryMatch> matches; // newest end first
};

// "?todo=add;id=...;server_name=...;camera_name=...;ip=...;users=N/M;status=..."
// and, when the relay keeps finished broadcasts, ";matches=" with each as
// "<id>.<end unix seconds>.<frames>.<bytes>.<camera>", joined by ",". The
// camera name is encoded as the other names, "." and "," as %2E and %2C too.
// Matches with an id a link could not name are left out.
QByteArray RegistrationQuery(bool add, const QString& id, const QString& ip, const DirectoryState& state);
QByteArray DeleteQuery(const QString& ip);

class DirectoryClient : public QObject {
    Q_OBJECT
public:
    static constexpr int kGapMs = 250;
    static constexpr int kTimeoutMs = 10000;
    static constexpr int kFirstRetryMs = 1000;
    static constexpr int kLastRetryMs = 5 * 60 * 1000;

    struct Identity {
        QString* gID;                // made here when empty
        std::function<void()> save;  // keeps gID at once
        QString LOCALHOST;           // from the ini file; empty: made here
        int LOCALPORT = 36125;
    };

    DirectoryClient(QString url, Identity identity, std::function<DirectoryState()> state,
                    QObject* parent = nullptr);
    ~DirectoryClient() override;

    void UpdateDirectory(bool Delete);

    // A request in flight or waiting.
    bool busy() const;
    const QString& advertisedAddress() const { return LOCALHOST; }

    // Milliseconds until a failed registration is sent again; 0 when none waits.
    int retryIn() const { return retry_.isActive() ? retry_.remainingTime() : 0; }

signals:
    // Nothing in flight and nothing waiting.
    void idle();
    // A line for the relay's console ("Directory refused the registration: 429 Too Many Requests").
    void consoleLine(const QByteArray& text);
    // A notice (add, modify or delete) was answered: ok, or refused or failed.
    void noticeAnswered(bool ok);

private:
    void send(const QByteArray& query);
    void abandon();
    void onFinished(QNetworkReply* reply);
    void sendWaitingModify();
    void retryLater(const QByteArray& retryAfter);

    QByteArray url_;
    Identity identity_;
    QString LOCALHOST;
    std::function<DirectoryState()> state_;
    QNetworkAccessManager network_;
    QNetworkReply* reply_ = nullptr;
    bool replyIsDelete_ = false;
    bool gAddPending = true;
    bool modifyWaiting_ = false;
    bool deleted_ = false;
    QElapsedTimer lastSent_;
    QTimer gap_;
    QTimer retry_;
    int retryMs_ = 0;     // the last wait; 0 after a success
    int lastRefusal_ = 0; // the status last put on the console
};

} // namespace orv::server
