// The directory registration against a real loopback HTTP server, with its
// waits scaled down so that backoff and gaps show in a fraction of a second.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DirectoryRegistrar.h"
#include "HttpServer.h"
#include "Loop.h"
#include "OnLoop.h"

namespace orv::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Seen {
    std::string target;
    Clock::time_point at;
};

class DirectoryRegistrarTest : public ::testing::Test {
protected:
    DirectoryRegistrarTest()
    {
        loop.start();
        port = test::OnLoop(loop, [this] {
            server = std::make_unique<net::HttpServer>(loop.context(), net::HttpLimits{},
                                                       [this](net::HttpRequest r, net::HttpRespond respond) {
                                                           seen.push_back({r.target, Clock::now()});
                                                           if (park) {
                                                               parked.push_back(std::move(respond));
                                                               return;
                                                           }
                                                           respond(answer(r));
                                                       });
            std::string error;
            EXPECT_TRUE(server->listen("127.0.0.1", 0, &error)) << error;
            return server->port();
        });
    }
    ~DirectoryRegistrarTest() override
    {
        test::OnLoop(loop, [this] {
            registrar.reset();
            parked.clear();
            server.reset();
            return 0;
        });
        loop.stop();
    }

    void Start(std::string url = {})
    {
        if (url.empty())
            url = "http://127.0.0.1:" + std::to_string(port) + "/list.php";
        test::OnLoop(loop, [&] {
            DirectoryRegistrar::Hooks hooks;
            hooks.query = [this](DirectoryRegistrar::Notice n) {
                sent.push_back(Clock::now());
                switch (n) {
                case DirectoryRegistrar::Notice::Add: return "?todo=add;users=" + std::to_string(users);
                case DirectoryRegistrar::Notice::Modify: return "?todo=modify;users=" + std::to_string(users);
                case DirectoryRegistrar::Notice::Delete: return std::string("?todo=delete");
                }
                return std::string();
            };
            hooks.consoleLine = [this](std::string_view l) { lines.emplace_back(l); };
            hooks.noticeAnswered = [this](bool ok) { answers.push_back(ok); };
            hooks.idle = [this] { ++idles; };
            registrar = std::make_unique<DirectoryRegistrar>(loop.context(), url, hooks, timing);
            return 0;
        });
    }

    // Runs on the loop: a state change and the update it causes.
    void Update(int newUsers, bool del = false)
    {
        test::OnLoop(loop, [&] {
            users = newUsers;
            registrar->UpdateDirectory(del);
            return 0;
        });
    }

    template <class F> bool WaitFor(F condition, std::chrono::milliseconds limit = 10s)
    {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (test::OnLoop(loop, condition))
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    std::vector<std::string> Targets()
    {
        return test::OnLoop(loop, [this] {
            std::vector<std::string> out;
            for (const Seen& s : seen)
                out.push_back(s.target);
            return out;
        });
    }

    net::Loop loop;
    std::uint16_t port = 0;
    std::unique_ptr<net::HttpServer> server;
    std::unique_ptr<DirectoryRegistrar> registrar;
    DirectoryRegistrar::Timing timing{50ms, 2'000ms, 100ms, 400ms, 300ms};
    // On the loop's thread:
    std::function<net::HttpResponse(const net::HttpRequest&)> answer = [](const net::HttpRequest& r) {
        return net::MakeResponse(200, "text/plain", "OK", "no-store", r.keepAlive);
    };
    bool park = false;
    std::vector<net::HttpRespond> parked;
    std::vector<Seen> seen;
    std::vector<Clock::time_point> sent; // when the registrar made each query
    std::vector<std::string> lines;
    std::vector<bool> answers;
    int idles = 0;
    int users = 0;
};

TEST_F(DirectoryRegistrarTest, AddFirstThenOnlyTheLatestStateAtMostEveryGap)
{
    Start();
    test::OnLoop(loop, [this] { return park = true; });
    Update(1);
    ASSERT_TRUE(WaitFor([this] { return seen.size() == 1; }));
    // Changes while the add is under way: one modify with the last of them.
    for (int u = 2; u <= 9; ++u)
        Update(u);
    test::OnLoop(loop, [this] {
        park = false;
        parked.front()(answer({}));
        return 0;
    });
    ASSERT_TRUE(WaitFor([this] { return seen.size() == 2 && !registrar->busy(); }));
    Update(10);
    Update(11);
    ASSERT_TRUE(WaitFor([this] { return seen.size() >= 3 && !registrar->busy(); }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(Targets(), (std::vector<std::string>{"/list.php?todo=add;users=1", "/list.php?todo=modify;users=9",
                                                   "/list.php?todo=modify;users=11"}));
    test::OnLoop(loop, [this] {
        EXPECT_GE(sent.at(2) - sent.at(1), timing.gap);
        EXPECT_EQ(answers, (std::vector<bool>{true, true, true}));
        EXPECT_TRUE(lines.empty());
        return 0;
    });
}

TEST_F(DirectoryRegistrarTest, RefusalsBackOffDoublingToTheCapAndAreToldOncePerStatus)
{
    Start();
    test::OnLoop(loop, [this] {
        answer = [this](const net::HttpRequest& r) {
            // 429 four times, 503 twice, then accepted, then 429 once more.
            const std::size_t n = seen.size();
            const int status = n <= 4 ? 429 : n <= 6 ? 503 : n == 7 ? 200 : n == 8 ? 429 : 200;
            return net::MakeResponse(status, "text/plain", "", "no-store", r.keepAlive);
        };
        return 0;
    });
    Update(1);
    // The first refused registration goes again, as a modify, with no event to send it.
    ASSERT_TRUE(WaitFor([this] { return seen.size() == 7; }));
    Update(2); // after the success: sent at once, refused, retried after the first wait again
    ASSERT_TRUE(WaitFor([this] { return seen.size() == 9 && !registrar->busy(); }));
    test::OnLoop(loop, [this] {
        EXPECT_EQ(lines, (std::vector<std::string>{"Directory refused the registration: 429 Too Many Requests",
                                                   "Directory refused the registration: 503 Service Unavailable",
                                                   "Directory refused the registration: 429 Too Many Requests"}));
        EXPECT_EQ(seen[0].target, "/list.php?todo=add;users=1");
        EXPECT_EQ(seen[1].target, "/list.php?todo=modify;users=1");
        // Waits of 100, 200, 400, 400, 400 ms between tries, then 100 after the success.
        const std::chrono::milliseconds waits[] = {100ms, 200ms, 400ms, 400ms, 400ms};
        for (std::size_t i = 0; i < std::size(waits); ++i)
            EXPECT_GE(sent.at(i + 1) - sent.at(i), waits[i]) << i;
        EXPECT_GE(sent.at(8) - sent.at(7), 100ms);
        EXPECT_LT(sent.at(8) - sent.at(7), 400ms); // the backoff started over
        return 0;
    });
}

TEST_F(DirectoryRegistrarTest, RetryAfterSetsTheWait)
{
    timing.lastRetry = 5s;
    Start();
    test::OnLoop(loop, [this] {
        answer = [this](const net::HttpRequest& r) {
            if (seen.size() > 1)
                return net::MakeResponse(200, "text/plain", "", "no-store", r.keepAlive);
            return net::MakeResponse(503, "text/plain", "", "no-store", r.keepAlive, "Retry-After: 1\r\n");
        };
        return 0;
    });
    Update(1);
    ASSERT_TRUE(WaitFor([this] { return seen.size() == 1 && registrar->retryIn() > 500ms; }));
    ASSERT_TRUE(WaitFor([this] { return seen.size() == 2 && !registrar->busy(); }));
    test::OnLoop(loop, [this] {
        EXPECT_GE(sent.at(1) - sent.at(0), 1s);
        return 0;
    });
}

TEST_F(DirectoryRegistrarTest, NoDirectoryThereIsRetriedUntilItAnswers)
{
    // A port that refuses: the add fails, and the modify behind it is retried.
    const std::uint16_t closed = test::OnLoop(loop, [this] {
        boost::asio::ip::tcp::acceptor a(loop.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
        return a.local_endpoint().port();
    });
    Start("http://127.0.0.1:" + std::to_string(closed) + "/list.php");
    Update(1);
    ASSERT_TRUE(WaitFor([this] { return answers.size() >= 2; }));
    test::OnLoop(loop, [this] {
        EXPECT_FALSE(answers[0]);
        EXPECT_TRUE(registrar->busy());
        EXPECT_GT(registrar->retryIn(), 0ms);
        EXPECT_TRUE(lines.empty()); // no status, nothing refused: no console line
        return 0;
    });
}

TEST_F(DirectoryRegistrarTest, DeleteEndsTheEntryAndStopsFurtherModifies)
{
    Start();
    Update(1);
    ASSERT_TRUE(WaitFor([this] { return seen.size() == 1 && !registrar->busy(); }));
    test::OnLoop(loop, [this] {
        answer = [](const net::HttpRequest& r) {
            return net::MakeResponse(500, "text/plain", "", "no-store", r.keepAlive);
        };
        return 0;
    });
    Update(2, true);
    Update(3);
    ASSERT_TRUE(WaitFor([this] { return answers.size() == 2 && !registrar->busy(); }));
    std::this_thread::sleep_for(300ms); // longer than the first retry wait
    EXPECT_EQ(Targets(), (std::vector<std::string>{"/list.php?todo=add;users=1", "/list.php?todo=delete"}));
    test::OnLoop(loop, [this] {
        EXPECT_TRUE(lines.empty()); // a refused delete is no registration refused
        EXPECT_EQ(registrar->retryIn(), 0ms);
        return 0;
    });
}

// The directory takes a request once sent, and registers the id of a modify it
// does not know: a delete sent beside it could be undone by it. So the delete
// goes once the request in flight is answered, and nothing waiting goes.
TEST_F(DirectoryRegistrarTest, DeleteGoesAfterTheAnswerToTheRequestInFlight)
{
    timing.deleteBehind = 10s;
    Start();
    test::OnLoop(loop, [this] { return park = true; });
    Update(1);
    ASSERT_TRUE(WaitFor([this] { return seen.size() == 1; }));
    Update(2);
    Update(3, true);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Targets().size(), 1u) << "the delete went beside the add still unanswered";
    test::OnLoop(loop, [this] {
        EXPECT_TRUE(registrar->busy());
        park = false;
        for (net::HttpRespond& respond : parked)
            respond(net::MakeResponse(200, "text/plain", "OK", "no-store", false));
        parked.clear();
        return 0;
    });
    ASSERT_TRUE(WaitFor([this] { return idles == 1; }));
    EXPECT_EQ(Targets(), (std::vector<std::string>{"/list.php?todo=add;users=1", "/list.php?todo=delete"}));
    test::OnLoop(loop, [this] {
        EXPECT_EQ(answers, (std::vector<bool>{true, true}));
        EXPECT_FALSE(registrar->busy());
        return 0;
    });
}

// An unanswered request holds the delete back for a short while only; then it
// is abandoned, the delete waits for its own answer, and nothing brings the
// entry back.
TEST_F(DirectoryRegistrarTest, DeleteAbandonsWhatIsUnderWayAfterAShortWait)
{
    Start();
    test::OnLoop(loop, [this] { return park = true; }); // never answers
    Update(1);
    Update(2);
    ASSERT_TRUE(WaitFor([this] { return seen.size() == 1; }));
    Update(3, true);
    ASSERT_TRUE(WaitFor([this] { return seen.size() == 2; }));
    Update(4);
    std::this_thread::sleep_for(200ms); // longer than the gap
    EXPECT_EQ(Targets(), (std::vector<std::string>{"/list.php?todo=add;users=1", "/list.php?todo=delete"}));
    test::OnLoop(loop, [this] {
        EXPECT_TRUE(registrar->busy());
        EXPECT_EQ(idles, 0);
        return 0;
    });
}

TEST_F(DirectoryRegistrarTest, ABadUrlIsAFailedNoticeAndNothingWaits)
{
    Start("ftp://127.0.0.1/list.php");
    Update(1);
    ASSERT_TRUE(WaitFor([this] { return answers.size() == 1; }));
    test::OnLoop(loop, [this] {
        EXPECT_FALSE(answers[0]);
        EXPECT_FALSE(registrar->busy());
        EXPECT_EQ(idles, 1);
        return 0;
    });
}

} // namespace
} // namespace orv::server
