// The directory's page in headless Chromium, read through the DevTools
// protocol: rows appear and follow the relays without a reload, and each
// Watch link is the relay's ovt:// address.
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QWebSocket>

#include "Catalogue.h"
#include "DirectoryProcesses.h"
#include "TestPeer.h"
#include "WireBuilder.h"

using namespace orv::test;
using namespace orv::proto;

namespace {

// Both the DevTools-driven browser and the one-shot screenshot run use these flags, so each keeps
// its profile in the temporary folder it is given and starts without sync, updates or background
// traffic.
QStringList ChromiumFlags(const QString& profile)
{
    return {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile};
}

// Headless Chromium with one page, driven over its DevTools socket.
class Browser {
public:
    // Returns false if chromium is not on PATH, if it exits before writing its port, if no page
    // target shows up within 20 s, or if the socket does not connect in 10 s; the tests take false
    // as a reason to skip.
    bool start()
    {
        const QString chromium = QStandardPaths::findExecutable("chromium");
        if (chromium.isEmpty())
            return false;
        // Port 0: Chromium writes the port it bound as the first line of DevToolsActivePort.
        program_ = std::make_unique<orv::e2e::Program>(
            "chromium", chromium,
            ChromiumFlags(dir_.path()) + QStringList{"--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1",
                                                     "about:blank"},
            QProcessEnvironment::systemEnvironment(), false);
        if (!program_->start())
            return false;
        // Polls until the port file holds a non-zero port or Chromium has exited. A missing or
        // still empty file leaves port_ at 0, so polling goes on.
        WaitFor(
            [&] {
                QFile active(dir_.filePath("DevToolsActivePort"));
                if (active.open(QIODevice::ReadOnly))
                    port_ = active.readLine().trimmed().toUShort();
                return port_ != 0 || !program_->running();
            },
            20000);
        // Still zero after the wait means Chromium died or took longer than 20 s.
        if (port_ == 0)
            return false;
        QString socketUrl;
        // /json/list can answer before the about:blank page target exists, so it is polled. The
        // first target of type page is kept and any later one is ignored.
        WaitFor(
            [&] {
                const QJsonArray targets = QJsonDocument::fromJson(HttpGet(port_, "/json/list").body).array();
                for (const auto& target : targets) {
                    if (socketUrl.isEmpty() && target.toObject().value("type").toString() == "page")
                        socketUrl = target.toObject().value("webSocketDebuggerUrl").toString();
                }
                return !socketUrl.isEmpty();
            },
            20000);
        if (socketUrl.isEmpty())
            return false;
        // Replies are filed under their id, and messages without an id (protocol events) are
        // dropped. call() waits on this map.
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, [this](const QString& text) {
            const QJsonObject reply = QJsonDocument::fromJson(text.toUtf8()).object();
            if (reply.contains("id"))
                replies_[reply.value("id").toInt()] = reply;
        });
        socket_.open(QUrl(socketUrl));
        // The result of start() is whether the socket connected within 10 s.
        return WaitFor([&] { return socket_.state() == QAbstractSocket::ConnectedState; }, 10000);
    }

    ~Browser()
    {
        socket_.close();
        if (program_)
            program_->kill();
    }

    // Sends one DevTools command with a fresh id, then waits up to 10 s for the reply with that id
    // to land in replies_. take() removes it so the map does not grow. On a timeout the result is
    // an empty object.
    QJsonObject call(const QString& method, const QJsonObject& params)
    {
        const int id = ++lastId_;
        socket_.sendTextMessage(QString::fromUtf8(
            QJsonDocument(QJsonObject{{"id", id}, {"method", method}, {"params", params}}).toJson()));
        WaitFor([&] { return replies_.contains(id); }, 10000);
        return replies_.take(id);
    }

    // The page's rows: server cell text, users, and the Watch link's href.
    QJsonArray rows()
    {
        // Only rows without the past class are read, so past-match rows never count here. The
        // reply nests the value as result.result.value, a JSON string that is parsed a second
        // time. An empty reply gives an empty array.
        const QJsonObject reply = call(
            "Runtime.evaluate",
            {{"returnByValue", true},
             {"expression", "JSON.stringify([...document.querySelectorAll('#servers tr:not(.past)')].map(r => ({"
                            "server: r.cells[0].textContent, users: r.cells[2].textContent, "
                            "seen: r.cells[4].textContent, href: r.querySelector('a.watch').getAttribute('href')})))"}});
        return QJsonDocument::fromJson(
                   reply.value("result").toObject().value("result").toObject().value("value").toString().toUtf8())
            .array();
    }

    // The past matches under each server, in page order: server id, camera, ended, length and Watch link.
    QJsonArray pastMatches()
    {
        // "of" is the id of the past-matches row holding the item, and "above" is the id of the
        // row just before it. The test compares the two to check that the list sits under its own
        // server.
        const QJsonObject reply = call(
            "Runtime.evaluate",
            {{"returnByValue", true},
             {"expression", "JSON.stringify([...document.querySelectorAll('#servers tr.past li')].map(li => ({"
                            "of: li.closest('tr').dataset.id, above: li.closest('tr').previousElementSibling.dataset.id, "
                            "camera: li.querySelector('.cam').textContent, ended: li.querySelector('.ended').textContent, "
                            "length: li.querySelector('.len').textContent, "
                            "href: li.querySelector('a.watch').getAttribute('href')})))"}});
        return QJsonDocument::fromJson(
                   reply.value("result").toObject().value("result").toObject().value("value").toString().toUtf8())
            .array();
    }

    // Does nothing unless ORVANTA_SCREENSHOT_DIR is set. Otherwise it runs a second, separate
    // Chromium with its own temporary profile, which loads the directory page, writes the PNG and
    // exits.
    void screenshot(const QString& file, quint16 port)
    {
        const QString shots = qEnvironmentVariable("ORVANTA_SCREENSHOT_DIR");
        if (shots.isEmpty())
            return;
        QDir().mkpath(shots);
        QTemporaryDir profile;
        QProcess shot;
        shot.start(QStandardPaths::findExecutable("chromium"),
                   ChromiumFlags(profile.path()) +
                       QStringList{"--hide-scrollbars", "--window-size=1000,460", "--screenshot=" + shots + "/" + file,
                                   QStringLiteral("http://127.0.0.1:%1/").arg(port)});
        // Waited on with the event loop running: the relays answer the directory meanwhile.
        EXPECT_TRUE(WaitFor([&] { return shot.state() == QProcess::NotRunning; }, 30000));
        EXPECT_TRUE(QFile::exists(shots + "/" + file));
    }

private:
    QTemporaryDir dir_;
    quint16 port_ = 0;
    std::unique_ptr<orv::e2e::Program> program_;
    QWebSocket socket_;
    QHash<int, QJsonObject> replies_;
    int lastId_ = 0;
};

// Matching is by prefix because the server cell begins with the name and also holds the address.
// An empty object means the row is not shown yet, which is what the waits poll on.
QJsonObject RowFor(const QJsonArray& rows, const QString& server)
{
    for (const auto& row : rows) {
        if (row.toObject().value("server").toString().startsWith(server))
            return row.toObject();
    }
    return {};
}

TEST(DirectoryPage, RowsAppearAndFollowTheRelaysWithoutAReload)
{
    DirectoryProcess directory({"--requests-per-second", "0", "--probe-tick-ms", "100"});
    ASSERT_TRUE(directory.start());
    RelayProcess first(directory.cgiUrl(), "FIRST RELAY");
    ASSERT_TRUE(first.start());
    // The browser starts only after the directory lists the relay, so a failure further on
    // concerns the page rather than the registration.
    ASSERT_TRUE(WaitFor([&] { return !RowOf(directory.view(), first.address()).isEmpty(); }, 6000));

    Browser browser;
    if (!browser.start())
        GTEST_SKIP() << "chromium is not installed";
    browser.call("Page.navigate", {{"url", QStringLiteral("http://127.0.0.1:%1/").arg(directory.port())}});
    // Rows can arrive after navigation has begun, so they are polled for up to 10 s.
    ASSERT_TRUE(WaitFor([&] { return !RowFor(browser.rows(), "FIRST RELAY").isEmpty(); }, 10000));
    QJsonObject row = RowFor(browser.rows(), "FIRST RELAY");
    EXPECT_EQ(row.value("href").toString(), "ovt://" + first.address() + "/");
    EXPECT_EQ(row.value("users").toString(), "0/500");
    EXPECT_TRUE(row.value("server").toString().contains(first.address()));
    EXPECT_TRUE(row.value("seen").toString().startsWith("verified ")) << row.value("seen").toString().toStdString();

    // A viewer joins: the relay's modify reaches the page within 4 s.
    TestPeer viewer(false);
    ASSERT_TRUE(viewer.Open(first.port()));
    ASSERT_TRUE(viewer.WaitForMessages(1));
    viewer.Send(WireBuilder(msgViewerHello).text(keyUser, "User").integer(keyViewerBuild, kBuild).wire());
    // The directory's own view is checked first, with its own 6 s limit, so the 4 s wait after it
    // measures only how fast the page follows.
    ASSERT_TRUE(WaitFor([&] { return RowOf(directory.view(), first.address()).value(4) == "1/500"; }, 6000));
    EXPECT_TRUE(WaitFor([&] { return RowFor(browser.rows(), "FIRST RELAY").value("users") == "1/500"; }, 4000));

    // A second relay is listed: its row appears within 4 s, the first stays.
    RelayProcess second(directory.cgiUrl(), "SECOND RELAY");
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(WaitFor([&] { return !RowOf(directory.view(), second.address()).isEmpty(); }, 6000));
    EXPECT_TRUE(WaitFor([&] { return !RowFor(browser.rows(), "SECOND RELAY").isEmpty(); }, 4000));
    EXPECT_EQ(RowFor(browser.rows(), "SECOND RELAY").value("href").toString(), "ovt://" + second.address() + "/");
    // Exactly two rows: the second relay was added, and the first was neither duplicated nor
    // dropped.
    EXPECT_EQ(browser.rows().size(), 2);

    // Where screenshots are wanted, the page as a person sees it.
    browser.screenshot("directory-page.png", directory.port());
    viewer.socket.abort();
}

// A relay that keeps finished broadcasts: they show under its row, names
// escaped, each with a Watch link of its own, and follow the relay's news.
TEST(DirectoryPage, PastMatchesShowUnderTheirServerAndFollowIt)
{
    DirectoryProcess directory({"--requests-per-second", "0", "--probe-tick-ms", "100"});
    ASSERT_TRUE(directory.start());
    // A real relay answers the probes; the registrations are the test's, as a relay with a store sends them.
    RelayProcess relay("", "PAST RELAY");
    ASSERT_TRUE(relay.start());
    RelayProcess live(directory.cgiUrl(), "LIVE RELAY");
    ASSERT_TRUE(live.start());
    // Sends a modify as a plain GET under the fixed id {PAST}, with fields split by ';'. The ip is
    // the relay's real address so that the directory's probes reach it. It returns the HTTP
    // status, and each call replaces the whole match list.
    const auto registerMatches = [&](const QByteArray& matches) {
        return HttpGet(directory.port(), "/cgi-bin/server.cgi?todo=modify;id={PAST};server_name=PAST%20RELAY;"
                                         "camera_name=;ip=" + relay.address().toLatin1() +
                                             ";users=0/500;status=Offline;matches=" + matches)
            .status;
    };
    // Entries are comma-separated, each as id.ended.frames.bytes.name. The name is
    // percent-encoded, with %2E and %2C standing for '.' and ',' so they cannot split the entry or
    // the list. m1 has an empty name.
    ASSERT_EQ(registerMatches("m2.1765711200.1834.4404019.%3Cb%3EDr%2E%20Who%3C/b%3E%2C%20final,"
                              "m1.1765700000.1.100."),
              200);
    ASSERT_TRUE(WaitFor([&] { return !RowOf(directory.view(), relay.address()).isEmpty(); }, 6000));
    ASSERT_TRUE(WaitFor([&] { return !RowOf(directory.view(), live.address()).isEmpty(); }, 6000));

    Browser browser;
    if (!browser.start())
        GTEST_SKIP() << "chromium is not installed";
    browser.call("Page.navigate", {{"url", QStringLiteral("http://127.0.0.1:%1/").arg(directory.port())}});
    // Both matches being listed means the page has loaded the past lists.
    ASSERT_TRUE(WaitFor([&] { return browser.pastMatches().size() == 2; }, 10000));
    const QString watch = "ovt://" + relay.address() + "/match/";
    // Checks count, order, camera text, the per-match link (the relay's /match/ base plus the id)
    // and placement for each shown match.
    const auto expectShown = [&](const QJsonArray& shown, const QStringList& cameras, const QStringList& ids) {
        ASSERT_EQ(shown.size(), cameras.size());
        for (qsizetype i = 0; i < shown.size(); ++i) {
            const QJsonObject m = shown[i].toObject();
            EXPECT_EQ(m.value("camera").toString(), cameras[i]);
            EXPECT_EQ(m.value("href").toString(), watch + ids[i]);
            // Under the row of its own server.
            EXPECT_EQ(m.value("above").toString(), m.value("of").toString());
        }
    };
    QJsonArray shown = browser.pastMatches();
    // The tags come back through textContent, so the page printed them as text, not markup. The
    // empty name is shown as "(no camera name)". The order is the order registered, which is also
    // newest first.
    expectShown(shown, {"<b>Dr. Who</b>, final", "(no camera name)"}, {"m2", "m1"});
    EXPECT_EQ(shown[0].toObject().value("ended").toString(), "ended 2025-12-14 11:20 UTC");
    // 4404019 / 1048576 = 4.1999…, shown as 4.2 MiB. The single frame and 100 bytes take the
    // singular and plain bytes.
    EXPECT_EQ(shown[0].toObject().value("length").toString(), "1834 frames, 4.2 MiB");
    EXPECT_EQ(shown[1].toObject().value("length").toString(), "1 frame, 100 B");
    // The server row's own link stays the relay root, apart from the /match/ links under it.
    EXPECT_EQ(RowFor(browser.rows(), "PAST RELAY").value("href").toString(), "ovt://" + relay.address() + "/");
    // rows() leaves out past-match rows, so two means only PAST RELAY and LIVE RELAY.
    EXPECT_EQ(browser.rows().size(), 2);
    browser.screenshot("directory-page-past-matches.png", directory.port());

    // A new match ends, the oldest is gone: the page follows without a reload.
    ASSERT_EQ(registerMatches("m3.1765720000.60.2048.Semi%2Dfinal,m2.1765711200.1834.4404019.%3Cb%3EDr%2E%20Who%3C/b%3E%2C%20final"), 200);
    ASSERT_TRUE(WaitFor([&] { return browser.pastMatches().size() == 2 &&
                                     browser.pastMatches()[0].toObject().value("camera") == "Semi-final"; },
                        5000));
    expectShown(browser.pastMatches(), {"Semi-final", "<b>Dr. Who</b>, final"}, {"m3", "m2"});
    EXPECT_EQ(browser.pastMatches()[0].toObject().value("ended").toString(), "ended 2025-12-14 13:46 UTC");
    // None left: the list under the row goes.
    ASSERT_EQ(registerMatches(""), 200);
    EXPECT_TRUE(WaitFor([&] { return browser.pastMatches().isEmpty(); }, 5000));
    // Clearing past matches removes no server row.
    EXPECT_EQ(browser.rows().size(), 2);
}

} // namespace
