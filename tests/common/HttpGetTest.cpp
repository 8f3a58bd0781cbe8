// The follower's HTTP client against a scripted server on loopback: the body
// forms it decodes, the answers it refuses, and an endless body that waits in
// the kernel, not in memory, while nobody reads.
#include <gtest/gtest.h>

#include <memory>

#include "HttpGet.h"
#include "ScriptedHttp.h"
#include "WaitFor.h"

using orv::HttpGet;
using orv::test::RunFor;
using orv::test::ScriptedHttp;
using orv::test::WaitFor;

namespace {

// Reads the whole answer, a piece at a time as the follower does.
QByteArray ReadAll(HttpGet& get)
{
    QByteArray body;
    bool done = false;
    QObject::connect(&get, &HttpGet::readyRead, [&] { body += get.read(get.bytesAvailable()); });
    QObject::connect(&get, &HttpGet::finished, [&] {
        body += get.read(get.bytesAvailable());
        done = true;
    });
    // Until the signal: the last piece may still wait unread when isFinished() turns true.
    WaitFor([&] { return done; }, 10000);
    return body;
}

} // namespace

TEST(HttpGet, DecodesEveryBodyFormAndRefusesBrokenAnswers)
{
    const QByteArray big(300 << 10, 'b'); // several pieces
    const struct {
        const char* name;
        QByteArray answer;
        bool close; // the server closes after writing it
        int status;
        QByteArray body;
        bool failed;
    } cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", false},
        {"big length", "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(big.size()) + "\r\n\r\n" + big, false,
         200, big, false},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nhel\r\nA\r\nlo, world!\r\n0\r\nT: 1\r\n\r\n",
         false, 200, "hello, world!", false},
        {"until close", "HTTP/1.1 404 Not Found\r\n\r\ngone", true, 404, "gone", false},
        {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok",
         false},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true, 200, "short", true},
        {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 200, "", true},
        {"not http", "SSH-2.0-x\r\n\r\n", false, 0, "", true},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\n", false, 0, "", true},
    };
    for (const auto& c : cases) {
        ScriptedHttp server;
        ASSERT_TRUE(server.listen());
        server.onRequest = [&](QTcpSocket* s, const QByteArray& path) {
            EXPECT_EQ(path, "/b/x/1?q=1") << c.name;
            s->write(c.answer);
            if (c.close)
                s->disconnectFromHost();
        };
        HttpGet get(QUrl(server.url() + "b/x/1?q=1"), 64 << 10, 5000);
        const QByteArray body = ReadAll(get);
        EXPECT_TRUE(get.isFinished()) << c.name;
        EXPECT_EQ(get.failed(), c.failed) << c.name << " " << get.errorString().toStdString();
        EXPECT_EQ(get.status(), c.status) << c.name;
        EXPECT_TRUE(body == c.body) << c.name << ": " << body.size() << " bytes";
    }
}

TEST(HttpGet, AnEndlessBodyWaitsInTheKernelWhileNobodyReads)
{
    for (const bool chunked : {false, true}) {
        ScriptedHttp server;
        ASSERT_TRUE(server.listen());
        server.onRequest = [&](QTcpSocket* s, const QByteArray&) {
            server.Endless(s, chunked, [] { return QByteArray(64 << 10, 'e'); });
        };
        const qint64 piece = 64 << 10;
        HttpGet get(QUrl(server.url() + "b/x/1"), piece, 5000);
        ASSERT_TRUE(WaitFor([&] { return get.bytesAvailable() > 0; }));
        RunFor(1000);
        // What the kernel's buffers take, and no more: without back-pressure
        // loopback carries hundreds of MiB a second.
        EXPECT_LE(get.bytesAvailable(), piece) << chunked;
        EXPECT_LT(server.endlessWritten, qint64{32} << 20) << chunked;
        EXPECT_FALSE(get.isFinished()) << chunked;
        // Reading takes the body on.
        const qint64 before = server.endlessWritten;
        qint64 read = 0;
        WaitFor([&] {
            read += get.read(get.bytesAvailable()).size();
            return read > (4 << 20);
        });
        EXPECT_GT(read, 4 << 20) << chunked;
        EXPECT_GT(server.endlessWritten, before) << chunked;
        get.abort();
        EXPECT_TRUE(get.isFinished());
    }
}
