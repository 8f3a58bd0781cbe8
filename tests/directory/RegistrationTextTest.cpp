// What leaves the relay's directory registration is what the directory reads
// back: the names of past matches, through the relay's HTTP client and the
// directory's own parser.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "DirectoryQuery.h"
#include "DirectoryRegistrar.h"
#include "DirectoryText.h"
#include "HttpServer.h"
#include "Loop.h"
#include "OnLoop.h"

namespace {

using namespace orv;
using namespace std::chrono_literals;

TEST(RegistrationText, PastMatchesReachTheDirectoryIntact)
{
    // The loop runs on its own thread. Server, registrar and target are touched only through
    // OnLoop.
    net::Loop loop;
    loop.start();
    std::unique_ptr<net::HttpServer> server;
    std::unique_ptr<server::DirectoryRegistrar> registrar;
    std::string target; // the loop's
    const std::uint16_t port = test::OnLoop(loop, [&] {
        server = std::make_unique<net::HttpServer>(loop.context(), net::HttpLimits{},
                                                   [&](net::HttpRequest r, net::HttpRespond respond) {
                                                       target = r.target;
                                                       respond(net::MakeResponse(200, "text/plain", "OK", "no-store",
                                                                                 r.keepAlive));
                                                   });
        std::string error;
        // Port 0 lets the system pick a free port, which OnLoop hands back to this thread.
        EXPECT_TRUE(server->listen("127.0.0.1", 0, &error)) << error;
        return server->port();
    });
    server::RegistrationFields state{"S", "", 0, 500, false, {}};
    // One name mixes a comma, a period, a percent sign and non-ASCII bytes. The other is empty
    // with zero counts.
    state.matches = {{"m2", "Dr. Who, 100% caf\xC3\xA9.", 1765711200, 1834, 4404019}, {"m1", "", 1, 0, 0}};
    test::OnLoop(loop, [&] {
        server::DirectoryRegistrar::Hooks hooks;
        // The query is rebuilt from state at each notice.
        hooks.query = [&](server::DirectoryRegistrar::Notice) {
            return server::RegistrationQueryText(true, "{A}", "127.0.0.1:9", state);
        };
        registrar = std::make_unique<server::DirectoryRegistrar>(
            loop.context(), "http://127.0.0.1:" + std::to_string(port) + "/cgi-bin/server.cgi", hooks);
        registrar->UpdateDirectory(false);
        return 0;
    });
    std::string seen;
    // Polls up to 1000 times, 10 ms apart, for roughly 10 s in all.
    for (int i = 0; i < 1000 && seen.empty(); ++i) {
        seen = test::OnLoop(loop, [&] { return target; });
        if (seen.empty())
            std::this_thread::sleep_for(10ms);
    }
    // Registrar and server are destroyed on the loop before it stops.
    test::OnLoop(loop, [&] {
        registrar.reset();
        server.reset();
        return 0;
    });
    loop.stop();
    ASSERT_FALSE(seen.empty());

    // Everything after the first '?' is the query, read back with the directory's own parser.
    const QByteArray query = QByteArray::fromStdString(seen.substr(seen.find('?') + 1));
    const auto read = directory::ParseMatches(directory::RawField(query, "matches"));
    ASSERT_EQ(read.size(), 2u) << seen;
    EXPECT_EQ(read[0], (directory::ListedMatch{"m2", QString::fromUtf8("Dr. Who, 100% caf\xC3\xA9."), 1765711200, 1834,
                                               4404019}));
    EXPECT_EQ(read[1], (directory::ListedMatch{"m1", "", 1, 0, 0}));
    EXPECT_EQ(directory::RawField(query, "status"), "Offline");
}

} // namespace
