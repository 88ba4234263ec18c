// The router and its two global layers over real HTTP: the server's own route table, and a
// test router built the same way for trailing-slash redirects, parameters and failures.
#include "web/router.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "db/db.h"
#include "httpserver/server.h"
#include "redis/redis.h"
#include "support/services.h"
#include "web/layers.h"

namespace {

using testsupport::LiveServer;
using testsupport::Response;

// Sends HTTP requests to two routers and compares each answer's status, headers and body with a
// table row. The fixture builds one server over a database, a pool and a Redis client and shares
// it between its tests, while testRouter() makes a small router with fixed answers that each
// TestRouter test serves for itself. Rows go through expectRow, which applies the rules common to
// a kind of answer: Location on redirects, CORS headers on the rest. The failure test uses its own
// client session, because it has to send two requests on one connection.
constexpr auto kAllowHeaders = "Authorization, Content-Type, X-Lab-Id";
constexpr auto kAllowMethods = "GET, POST, PUT, DELETE, OPTIONS";

// Compares the whole header text, so the order and spacing of the two lists count, not just their
// members.
void expectCORS(const Response& r) {
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.header("Access-Control-Allow-Headers"), kAllowHeaders);
  EXPECT_EQ(r.header("Access-Control-Allow-Methods"), kAllowMethods);
}

struct Case {
  const char* method;
  const char* target;
  int status;
  const char* location;  // expected Location; checked on redirects
  const char* body;      // expected body; nullptr: not checked
};

void expectRow(const Response& r, const Case& tc) {
  EXPECT_EQ(r.status, tc.status);
  // Rows with these codes need a non-null location, because it is compared as a string. CORS
  // headers are checked in the other branch, so a redirect row says nothing about them.
  bool redirect = tc.status == 301 || tc.status == 302 || tc.status == 307;
  if (redirect) {
    EXPECT_EQ(r.header("Location"), tc.location);
  } else {
    EXPECT_EQ(r.header("Location"), "");
    // The CORS layer runs ahead of every request, matched or not.
    expectCORS(r);
  }
  if (tc.body != nullptr) {
    EXPECT_EQ(r.body, tc.body);
  }
  if (tc.status == 404) {
    // rfind with position 0 can match at the start and nowhere else, so this is a prefix test:
    // "text/plain; charset=utf-8" passes too.
    EXPECT_EQ(r.header("Content-Type").rfind("text/plain", 0), 0u);
  }
}

// The server's real router; with no console folder configured.
class ServerRouter : public ::testing::Test {
 protected:
  // Builds from the bottom up, since the steps depend on earlier ones: the pool takes the
  // database's URL, the server takes the pool and the client, the router comes from the server,
  // and the listener serves that router.
  static void SetUpTestSuite() {
    database_ = std::make_unique<testsupport::TestDatabase>("router");
    auto pool = db::Pool::open(database_->url());
    if (!pool) throw std::runtime_error("open pool: " + pool.error().message);
    pool_ = std::move(*pool);
    redis_ = std::make_unique<redis::Client>(testsupport::redisAddr(), "");
    config::Config cfg;
    cfg.AdminDist = "";
    server_ = httpserver::New(cfg, *pool_, *redis_);
    router_ = server_->Router();
    live_ = std::make_unique<LiveServer>(*router_);
  }
  static void TearDownTestSuite() {
    // The exact reverse of the setup, so that nothing is freed while an object built on it still
    // exists.
    live_.reset();
    router_.reset();
    server_.reset();
    redis_.reset();
    pool_.reset();
    database_.reset();
  }

  // Static because GoogleTest makes a new fixture object for each test, while these must last for
  // the whole suite.
  static inline std::unique_ptr<testsupport::TestDatabase> database_;
  static inline std::unique_ptr<db::Pool> pool_;
  static inline std::unique_ptr<redis::Client> redis_;
  static inline std::unique_ptr<httpserver::Server> server_;
  static inline std::unique_ptr<web::Router> router_;
  static inline std::unique_ptr<LiveServer> live_;
};

TEST_F(ServerRouter, AnswersByMethodAndPath) {
  // A known path with the wrong method is a 404, not a 405. /health/ is redirected for GET, which
  // has a route without the slash, but not for POST, which has none.
  const Case cases[] = {
      {"OPTIONS", "/health", 204, "", ""},
      {"OPTIONS", "/api/v1/labs", 204, "", ""},
      {"OPTIONS", "/api/v1/labs/", 204, "", ""},
      {"OPTIONS", "/api/v1/no/such/thing", 204, "", ""},
      {"OPTIONS", "/", 204, "", ""},
      {"OPTIONS", "/admin/x", 204, "", ""},
      {"DELETE", "/health", 404, "", "404 page not found"},
      {"POST", "/health", 404, "", "404 page not found"},
      {"PUT", "/health", 404, "", "404 page not found"},
      {"GET", "/nothing-here", 404, "", "404 page not found"},
      {"GET", "/api/v1/nothing", 404, "", "404 page not found"},
      {"GET", "/health/", 301, "/health", nullptr},
      {"POST", "/health/", 404, "", "404 page not found"},
      // No console folder: the console routes do not exist.
      {"GET", "/", 404, "", "404 page not found"},
      {"GET", "/admin", 404, "", "404 page not found"},
      {"GET", "/admin/", 404, "", "404 page not found"},
      {"GET", "/admin/x", 404, "", "404 page not found"},
      {"GET", "/admin/index.html", 404, "", "404 page not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    expectRow(live_->call(tc.method, tc.target), tc);
  }
}

TEST_F(ServerRouter, HealthAnswersJSON) {
  auto r = live_->call("GET", "/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  // Compared as parsed JSON, so key order and spacing in the body do not matter.
  EXPECT_EQ(r.json(), nlohmann::json({{"ok", true}, {"service", "specimen"}}));
  expectCORS(r);
}

// A test router set up like the server's own: recovery, then CORS, then the routes.
std::unique_ptr<web::Router> testRouter() {
  auto e = std::make_unique<web::Router>();
  // Recovery is added first so that it wraps the CORS layer as well as the handlers.
  e->use(web::recovery);
  e->use(web::cors);
  auto say = [](std::string text) {
    // text is captured by value because the handler runs after say() has returned.
    return web::Handler([text](web::Context& c) { c.text(200, "text/plain", text); });
  };
  auto echo = [](std::string prefix, std::vector<std::string> names) {
    return web::Handler([prefix, names](web::Context& c) {
      std::string out = prefix;
      // For /api/v1/labs/7/items/9 the text grows from "item" to "item id=7" to "item id=7
      // item=9".
      for (const auto& n : names) out += " " + n + "=" + c.param(n);
      c.text(200, "text/plain", out);
    });
  };
  e->handle("GET", "/api/v1/labs", {say("labs")});
  e->handle("POST", "/api/v1/labs", {say("created")});
  e->handle("GET", "/api/v1/labs/stats", {say("stats")});
  e->handle("GET", "/api/v1/labs/:id", {echo("lab", {"id"})});
  e->handle("GET", "/api/v1/labs/:id/items/:item", {echo("item", {"id", "item"})});
  // The catch-all value keeps its leading slash: /files/a/b/c.txt gives path=/a/b/c.txt, and
  // /files/ gives path=/.
  e->handle("GET", "/files/*path", {echo("files", {"path"})});

  // A group whose layer answers and stops the chain before the handler.
  auto guarded = e->group("/api/v1/guarded", {[](web::Context& c) {
                            c.json(401, {{"error", "未登录"}});
                            c.abort();
                          }});
  guarded.GET("/x", {say("guarded handler ran")});

  e->handle("GET", "/ok", {say("ok")});
  e->handle("GET", "/boom", {[](web::Context&) { throw std::runtime_error("boom"); }});
  // An int is not a std::exception, so the recovery layer has to catch other thrown types too.
  e->handle("GET", "/boom-int", {[](web::Context&) { throw 42; }});
  // Leaves a header and a 200 body behind before it throws. The failure test expects neither to
  // reach the client, so nothing may be sent until the chain has finished.
  e->handle("GET", "/boom-half", {[](web::Context& c) {
              c.setHeader("Content-Disposition", "attachment; filename=x.csv");
              c.json(200, {{"partial", true}});
              throw std::logic_error("after writing");
            }});
  return e;
}

TEST(TestRouter, RoutesRedirectsAndParameters) {
  auto router = testRouter();
  LiveServer live(*router);
  // GET is redirected with 301 and POST with 307, which makes the client repeat the method and
  // body. Escapes are decoded before matching: %E6%A0%87 becomes one character of the id, while
  // a%2Fb matches no route. An empty segment does not satisfy :id, and paths are case-sensitive.
  const Case cases[] = {
      {"GET", "/api/v1/labs", 200, "", "labs"},
      {"POST", "/api/v1/labs", 200, "", "created"},
      {"GET", "/api/v1/labs/", 301, "/api/v1/labs", nullptr},
      {"POST", "/api/v1/labs/", 307, "/api/v1/labs", nullptr},
      {"GET", "/api/v1/labs/?page=2", 301, "/api/v1/labs?page=2", nullptr},
      {"PUT", "/api/v1/labs/", 404, "", "404 page not found"},
      {"DELETE", "/api/v1/labs", 404, "", "404 page not found"},
      {"OPTIONS", "/api/v1/labs/", 204, "", ""},
      {"OPTIONS", "/api/v1/labs/7", 204, "", ""},
      {"GET", "/api/v1/labs/42", 200, "", "lab id=42"},
      {"GET", "/api/v1/labs/stats", 200, "", "stats"},
      {"GET", "/api/v1/labs/42/", 301, "/api/v1/labs/42", nullptr},
      {"GET", "/api/v1/labs/42/extra", 404, "", "404 page not found"},
      {"GET", "/api/v1/labs/%E6%A0%87", 200, "", "lab id=标"},
      {"GET", "/api/v1/labs/a%2Fb", 404, "", "404 page not found"},
      {"GET", "/api/v1/labs/7/items/9", 200, "", "item id=7 item=9"},
      {"GET", "/api/v1/labs//items/9", 404, "", "404 page not found"},
      {"GET", "/files/a/b/c.txt", 200, "", "files path=/a/b/c.txt"},
      {"GET", "/files/", 200, "", "files path=/"},
      {"GET", "/files", 301, "/files/", nullptr},
      {"GET", "/api/v1/guarded/x", 401, "", "{\"error\":\"未登录\"}"},
      {"OPTIONS", "/api/v1/guarded/x", 204, "", ""},
      {"GET", "/API/V1/LABS", 404, "", "404 page not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    expectRow(live.call(tc.method, tc.target), tc);
  }
}

// A failing handler ends its own request with a bare 500; the connection and the server
// carry on with the next request.
TEST(TestRouter, HandlerFailureAnswers500AndServingGoesOn) {
  auto router = testRouter();
  LiveServer live(*router);
  const char* failing[] = {"/boom", "/boom-int", "/boom-half"};
  for (const char* target : failing) {
    SCOPED_TRACE(target);
    Poco::Net::HTTPClientSession session("127.0.0.1", live.port());
    // Ten seconds; a server that stops answering then fails the test instead of hanging it.
    session.setTimeout(Poco::Timespan(10, 0));
    // Poco closes the connection after each exchange unless this is set.
    session.setKeepAlive(true);

    Poco::Net::HTTPRequest req("GET", target, Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(req);
    Poco::Net::HTTPResponse resp;
    std::ostringstream body;
    // Reads the body to its end, so that the next response starts at the right byte of the
    // connection.
    Poco::StreamCopier::copyStream(session.receiveResponse(resp), body);
    EXPECT_EQ(resp.getStatus(), 500);
    EXPECT_EQ(body.str(), "");
    EXPECT_FALSE(resp.has("Content-Disposition"));
    EXPECT_TRUE(resp.getKeepAlive()) << "the connection is kept after a failure";

    // The Poco session reconnects by itself when a response declines keep-alive, so the check
    // above, not this request, shows that the connection was kept.
    Poco::Net::HTTPRequest next("GET", "/ok", Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(next);
    Poco::Net::HTTPResponse nextResp;
    std::ostringstream nextBody;
    Poco::StreamCopier::copyStream(session.receiveResponse(nextResp), nextBody);
    EXPECT_EQ(nextResp.getStatus(), 200);
    EXPECT_EQ(nextBody.str(), "ok");
  }
  // And on a fresh connection too.
  auto r = live.call("GET", "/ok");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
}

}  // namespace
