// The HTTP side's pure parts: reading requests, and what each is answered with.
#include <gtest/gtest.h>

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

} // namespace

TEST(FragmentService, ServesStoredFramesAsTheyAreStoredWithTheirCacheRules)
{
    EngineHarness h;
    h.Camera(1, "Cam \"1\"");
    int ids = 0;
    FragmentService service(*h.engine, [&] { return "id" + std::to_string(++ids); });

    // Nothing broadcast yet.
    HttpResponse state = service.Answer(Get("/broadcast.json"));
    EXPECT_EQ(state.status, 200);
    EXPECT_TRUE(HasHeader(state, "Cache-Control: max-age=1"));
    EXPECT_NE(Body(state).find("\"camera\":\"Cam \\\"1\\\"\""), std::string::npos) << Body(state);
    EXPECT_NE(Body(state).find("\"highest\":0"), std::string::npos);

    h.Frame(1, 1);
    h.Frame(1, 2);
    h.Frame(1, 4); // 3 is missing
    const std::string id = service.broadcastId();
    EXPECT_EQ(id, "id2"); // frame 1 emptied the store: a new broadcast
    state = service.Answer(Get("/broadcast.json?x=1"));
    EXPECT_NE(Body(state).find("\"broadcast\":\"id2\",\"frames\":3,\"highest\":4,\"live\":true,\"done\":false"),
              std::string::npos)
        << Body(state);

    const HttpResponse one = service.Answer(Get("/b/" + id + "/2"));
    EXPECT_EQ(one.status, 200);
    EXPECT_TRUE(HasHeader(one, "Cache-Control: public, max-age=31536000, immutable"));
    ASSERT_EQ(one.body.size(), 1u);
    EXPECT_EQ(one.body[0], h.engine->frame(2)->Message); // the stored buffer itself, not a copy
    EXPECT_TRUE(HasHeader(one, "Content-Length: " + std::to_string(h.engine->frame(2)->Message->size())));

    const HttpResponse run = service.Answer(Get("/b/" + id + "/1-2"));
    EXPECT_EQ(run.status, 200);
    EXPECT_EQ(Body(run), *h.engine->frame(1)->Message + *h.engine->frame(2)->Message);

    // Not there (yet), not this broadcast, not a number: 404 that no cache keeps.
    for (const std::string& target : std::vector<std::string>{"/b/" + id + "/3", "/b/" + id + "/5", "/b/" + id + "/2-4", "/b/id1/1",
                                     "/b/" + id + "/02", "/b/" + id + "/-1", "/b/" + id + "/2-1", "/b/" + id + "/1-999",
                                     "/b/" + id + "/x", "/b/" + id, "/other"}) {
        const HttpResponse r = service.Answer(Get(target));
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_TRUE(HasHeader(r, "Cache-Control: no-store")) << target;
    }
    EXPECT_EQ(service.Answer(Req("POST", "/broadcast.json", true)).status, 405);
    const HttpResponse head = service.Answer(Req("HEAD", "/b/" + id + "/1", false));
    EXPECT_TRUE(head.body.empty());
    EXPECT_TRUE(HasHeader(head, "Connection: close"));

    // Each fragment was served once; a second ask counts.
    EXPECT_EQ(service.mostServed(), 1u);
    service.Answer(Get("/b/" + id + "/2"));
    EXPECT_EQ(service.mostServed(), 2u);

    h.Done(1);
    EXPECT_NE(Body(service.Answer(Get("/broadcast.json"))).find("\"live\":false,\"done\":true"), std::string::npos);
}

TEST(RelayEngine, AnUpstreamStandsInForTheCamera)
{
    EngineHarness h;
    h.Viewer(2);
    h.Take();
    h.engine->UpstreamCamera("CAM", "http://cache/");
    EXPECT_TRUE(h.engine->cameraPresent());
    h.engine->UpstreamFrame(FrameWire(1).substr(0, FrameWire(1).size() - 3));
    h.engine->UpstreamFrame(FrameWire(2).substr(0, FrameWire(2).size() - 3));
    const auto lines = h.Take();
    const std::vector<std::string> expected{"log [CAM] Camera added http://cache/",
                                            "directory",
                                            "log [CAM] Camera broadcast started http://cache/",
                                            "2 < 302",
                                            "2 < 304 Broadcast started, launching Orvanta ...",
                                            "2 < 200 #1",
                                            "2 < 303",
                                            "2 < 304 Broadcast starting ...",
                                            "2 < 200 #2"};
    EXPECT_EQ(lines, expected);

    // A camera cannot take an edge's place; a resend comes from the store.
    h.Camera(3);
    h.Frame(3, 1);
    EXPECT_EQ(h.engine->storedFrames(), 2u);
    h.Take();
    h.Resend(2, 1);
    EXPECT_EQ(h.Take(), std::vector<std::string>{"2 < 200 #1"});

    h.engine->UpstreamEnded(true);
    EXPECT_EQ(h.Take(), std::vector<std::string>{"2 < 304 Broadcast done."});
    EXPECT_EQ(h.engine->broadcastEnd(), RelayEngine::BroadcastEnd::Done);
}
