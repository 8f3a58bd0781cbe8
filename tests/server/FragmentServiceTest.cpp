// The HTTP side's pure parts: reading requests, and what each is answered with.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EngineHarness.h"
#include "FragmentService.h"

using namespace orv;
using namespace orv::server;
using orv::test::EngineHarness;
using orv::test::FrameWire;

namespace {

std::string Body(const HttpResponse& r)
{
    std::string s;
    for (const auto& piece : r.body)
        s += *piece;
    return s;
}

bool HasHeader(const HttpResponse& r, const std::string& line)
{
    return r.head->find("\r\n" + line + "\r\n") != std::string::npos;
}

HttpRequest Req(std::string method, std::string target, bool keepAlive)
{
    HttpRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.keepAlive = keepAlive;
    return r;
}

HttpRequest Get(std::string target)
{
    HttpRequest r;
    r.method = "GET";
    r.target = std::move(target);
    return r;
}

// The service with its clock and a record of the answers held requests got.
struct Served {
    FragmentService& service;
    Millis now = 0;

    // The answer given at once; status 0 when the request is held.
    HttpResponse Ask(const HttpRequest& request)
    {
        HttpResponse got;
        got.status = 0;
        service.Answer(request, now, [&got](HttpResponse r) { got = std::move(r); });
        return got;
    }
    HttpResponse Ask(std::string target) { return Ask(Get(std::move(target))); }
    // A request that may be held: its answer lands in `into` whenever it comes.
    void Hold(std::string target, std::vector<HttpResponse>& into)
    {
        service.Answer(Get(std::move(target)), now, [&into](HttpResponse r) { into.push_back(std::move(r)); });
    }
};

} // namespace

TEST(FragmentService, ServesStoredFramesAsTheyAreStoredWithTheirCacheRules)
{
    EngineHarness h;
    h.Camera(1, "Cam \"1\"");
    int ids = 0;
    FragmentService service(*h.engine, [&] { return "id" + std::to_string(++ids); });
    Served s{service};

    // Nothing broadcast yet.
    HttpResponse state = s.Ask("/broadcast.json");
    EXPECT_EQ(state.status, 200);
    EXPECT_TRUE(HasHeader(state, "Cache-Control: max-age=1"));
    EXPECT_NE(Body(state).find("\"camera\":\"Cam \\\"1\\\"\""), std::string::npos) << Body(state);
    EXPECT_NE(Body(state).find("\"highest\":0"), std::string::npos);

    h.Frame(1, 1);
    h.Frame(1, 2);
    h.Frame(1, 4); // 3 is missing
    h.Done(1);
    const std::string id = service.broadcastId();
    EXPECT_EQ(id, "id1"); // frame 1 came to an empty store: the same broadcast
    state = s.Ask("/broadcast.json?x=1");
    EXPECT_NE(Body(state).find("\"broadcast\":\"id1\",\"frames\":3,\"highest\":4,\"live\":false,\"done\":true"),
              std::string::npos)
        << Body(state);

    const HttpResponse one = s.Ask("/b/" + id + "/2");
    EXPECT_EQ(one.status, 200);
    EXPECT_TRUE(HasHeader(one, "Cache-Control: public, max-age=31536000, immutable"));
    ASSERT_EQ(one.body.size(), 1u);
    EXPECT_EQ(one.body[0], h.engine->frame(2)->Message); // the stored buffer itself, not a copy
    EXPECT_TRUE(HasHeader(one, "Content-Length: " + std::to_string(h.engine->frame(2)->Message->size())));

    const HttpResponse run = s.Ask("/b/" + id + "/1-2");
    EXPECT_EQ(run.status, 200);
    EXPECT_EQ(Body(run), *h.engine->frame(1)->Message + *h.engine->frame(2)->Message);

    // Not there (yet), not this broadcast, not a number: 404 that no cache
    // keeps, at once (the broadcast is over: nothing is held).
    for (const std::string& target : std::vector<std::string>{"/b/" + id + "/3", "/b/" + id + "/5", "/b/" + id + "/2-4", "/b/id0/1",
                                     "/b/" + id + "/02", "/b/" + id + "/-1", "/b/" + id + "/2-1", "/b/" + id + "/1-999",
                                     "/b/" + id + "/x", "/b/" + id, "/other"}) {
        const HttpResponse r = s.Ask(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_TRUE(HasHeader(r, "Cache-Control: no-store")) << target;
    }
    EXPECT_EQ(s.Ask(Req("POST", "/broadcast.json", true)).status, 405);
    const HttpResponse head = s.Ask(Req("HEAD", "/b/" + id + "/1", false));
    EXPECT_TRUE(head.body.empty());
    EXPECT_TRUE(HasHeader(head, "Connection: close"));
}

TEST(FragmentService, HoldsTheNextFrameUntilItIsStoredAndNoFurtherAhead)
{
    EngineHarness h;
    h.Camera(1);
    int ids = 0;
    FragmentService service(*h.engine, [&] { return "id" + std::to_string(++ids); });
    Served s{service};

    // Before frame 1 and while the broadcast goes on, highest + 1 is held;
    // several requests for it are answered together when it comes.
    std::vector<HttpResponse> first;
    const std::string id = service.broadcastId();
    s.Hold("/b/" + id + "/1", first);
    EXPECT_TRUE(first.empty());
    h.Frame(1, 1); // the camera's first frame: the same broadcast, the same id
    service.BroadcastChanged();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].status, 200);
    EXPECT_EQ(service.broadcastId(), id);

    std::vector<HttpResponse> second;
    s.Hold("/b/" + id + "/2", second);
    s.Hold("/b/" + id + "/2", second);
    EXPECT_EQ(s.Ask("/b/" + id + "/3").status, 404); // further ahead: never held
    EXPECT_EQ(service.held(), 2u);
    service.BroadcastChanged(); // nothing new: nothing answered
    EXPECT_TRUE(second.empty());
    h.Frame(1, 2);
    service.BroadcastChanged();
    ASSERT_EQ(second.size(), 2u);
    for (const HttpResponse& r : second) {
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(HasHeader(r, "Cache-Control: public, max-age=31536000, immutable"));
        EXPECT_EQ(Body(r), *h.engine->frame(2)->Message);
    }
    EXPECT_EQ(service.held(), 0u);

    // A hold with no frame ends after kHoldMs in a 404 that no cache keeps.
    std::vector<HttpResponse> third;
    s.Hold("/b/" + id + "/3", third);
    s.now += FragmentService::kHoldMs - 1;
    service.Tick(s.now);
    EXPECT_TRUE(third.empty());
    std::vector<HttpResponse> later;
    s.Hold("/b/" + id + "/3", later);
    s.now += 1;
    service.Tick(s.now);
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(third[0].status, 404);
    EXPECT_TRUE(HasHeader(third[0], "Cache-Control: no-store"));
    EXPECT_TRUE(later.empty()); // its own hold has just begun

    // The camera skips frame 3: the request held for it ends at once, a hole.
    h.Frame(1, 4);
    service.BroadcastChanged();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].status, 404);

    // The end of the broadcast answers what is held, and nothing is held after it.
    std::vector<HttpResponse> fifth;
    s.Hold("/b/" + id + "/5", fifth);
    h.Done(1);
    service.BroadcastChanged();
    ASSERT_EQ(fifth.size(), 1u);
    EXPECT_EQ(fifth[0].status, 404);
    EXPECT_EQ(s.Ask("/b/" + id + "/5").status, 404);
}

TEST(FragmentService, AHeldRequestEndsWhenTheCameraIsLostOrTheBroadcastStartsOver)
{
    for (const bool lost : {true, false}) {
        EngineHarness h;
        h.Camera(1);
        FragmentService service(*h.engine, [n = 0]() mutable { return "id" + std::to_string(++n); });
        Served s{service};
        h.Frame(1, 1);
        const std::string id = service.broadcastId();
        std::vector<HttpResponse> got;
        s.Hold("/b/" + id + "/2", got);
        if (lost)
            h.Closed(1);
        else
            h.Frame(1, 1); // the camera starts again
        service.BroadcastChanged();
        ASSERT_EQ(got.size(), 1u) << lost;
        EXPECT_EQ(got[0].status, 404) << lost;
    }
}

TEST(RelayEngine, AnUpstreamStandsInForTheCamera)
{
    EngineHarness h;
    h.Viewer(2);
    h.Take();
    h.engine->FollowUpstream("http://cache/");

    // Before the upstream has its first broadcast, a camera is refused all the same.
    h.Camera(3);
    h.Frame(3, 1);
    EXPECT_FALSE(h.engine->cameraPresent());
    EXPECT_EQ(h.engine->storedFrames(), 0u);
    const auto refused = h.Take();
    EXPECT_NE(std::find(refused.begin(), refused.end(), "log [REFUSED] Camera from 10.0.0.3: this relay follows http://cache/"),
              refused.end());
    EXPECT_NE(std::find(refused.begin(), refused.end(), "close 3"), refused.end());

    // Frames come in any order; frame 1 starts the playback whenever it comes.
    h.engine->UpstreamBroadcast("CAM");
    EXPECT_TRUE(h.engine->cameraPresent());
    h.engine->UpstreamFrame(FrameWire(2).substr(0, FrameWire(2).size() - 3));
    h.engine->UpstreamFrame(FrameWire(1).substr(0, FrameWire(1).size() - 3));
    const auto lines = h.Take();
    const std::vector<std::string> expected{"log [CAM] Camera added http://cache/",
                                            "directory",
                                            "log [CAM] Camera broadcast started http://cache/",
                                            "2 < 302",
                                            "2 < 304 Broadcast started, launching Orvanta ...",
                                            "2 < 200 #2",
                                            "2 < 200 #1",
                                            "2 < 303",
                                            "2 < 304 Broadcast starting ..."};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(h.engine->storedFrames(), 2u);

    // A camera still cannot take an edge's place; a resend comes from the store.
    h.Camera(4);
    h.Frame(4, 1);
    EXPECT_EQ(h.engine->storedFrames(), 2u);
    h.Take();
    h.Resend(2, 1);
    EXPECT_EQ(h.Take(), std::vector<std::string>{"2 < 200 #1"});

    h.engine->UpstreamEnded(true);
    EXPECT_EQ(h.Take(), std::vector<std::string>{"2 < 304 Broadcast done."});
    EXPECT_EQ(h.engine->broadcastEnd(), RelayEngine::BroadcastEnd::Done);
}
