// The HTTP side's listener over loopback: the connection cap per address.
#include <gtest/gtest.h>

#include <QTcpSocket>

#include <memory>
#include <vector>

#include "FragmentServer.h"
#include "RelayEngine.h"
#include "WaitFor.h"

using namespace orv::server;
using orv::test::RunFor;
using orv::test::WaitFor;

namespace {

// Sink for the engine's output that discards every send, close, drain request, log line and
// directory change, so the engine can run with nothing observing it.
struct Quiet : RelayOutput {
    void Send(ConnId, const SharedBytes&) override {}
    void Close(ConnId) override {}
    void WantDrain(ConnId) override {}
    void Log(std::string_view) override {}
    void DirectoryChanged(bool) override {}
};

} // namespace

// Runs twice on loopback, where all three clients share 127.0.0.1. With perAddress at 2, the third
// is refused. With that address listed in exempt, all three are kept.
TEST(FragmentServer, OneAddressHoldsAtMostItsShareOfConnectionsUnlessItIsTheCache)
{
    for (const bool cache : {false, true}) {
        Quiet out;
        RelayEngine engine({}, out);
        FragmentServer::Limits limits;
        limits.perAddress = 2;
        if (cache)
            limits.exempt = {"127.0.0.1"};
        FragmentServer server(engine, limits);
        ASSERT_TRUE(server.listen(0));
        std::vector<std::unique_ptr<QTcpSocket>> sockets;
        for (int i = 0; i < 3; ++i) {
            sockets.push_back(std::make_unique<QTcpSocket>());
            sockets.back()->connectToHost(QHostAddress::LocalHost, server.port());
        }
        // Waiting for two connections and then running on for 300 ms gives the third time to be
        // accepted or refused before the count is read.
        ASSERT_TRUE(WaitFor([&] { return server.openConnections() >= 2; }));
        RunFor(300);
        EXPECT_EQ(server.openConnections(), cache ? 3u : 2u) << cache;
        // The refused one is closed, and its place is free once another goes.
        if (!cache) {
            EXPECT_TRUE(WaitFor([&] {
                return std::count_if(sockets.begin(), sockets.end(), [](const auto& s) {
                           return s->state() == QAbstractSocket::UnconnectedState;
                       }) == 1;
            }));
            // Dropping a held client must bring the server down to one, and a new client from the
            // same address is then accepted. The cap therefore counts current connections, not
            // every connection ever made.
            sockets[0]->abort();
            ASSERT_TRUE(WaitFor([&] { return server.openConnections() == 1; }));
            QTcpSocket again;
            again.connectToHost(QHostAddress::LocalHost, server.port());
            EXPECT_TRUE(WaitFor([&] { return server.openConnections() == 2; }));
        }
    }
}
