// The API frame through real HTTP on 127.0.0.1: guards, session start,
// error mapping, input checks, the interface mount, documentation routes,
// the worker pool, and bad input that must never bring the server down.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "api/api_app.h"
#include "api/guards.h"
#include "api/server.h"
#include "api/static_ui.h"
#include "common/errors.h"
#include "services/service_container.h"
#include "support/served_api.h"
#include "support/test_support.h"

namespace velloran::api {
namespace {

using testing::raw_http;
using testing::raw_status;

using testing::kToken;
using testing::Served;
// Compared whole with the "detail" text of both a tokenless call and a failed session start, so
// the two refusals must keep the same wording.
const char* kRefusal = "Not from the Velloran window, so refused. Open Velloran from its own window.";

// The request must have been answered: r-> on a result that holds no response has nothing to read.
// A body that is not JSON makes parse throw, which fails the test.
Json body_json(const httplib::Result& r) { return Json::parse(r->body); }

// Requests go out raw so that the Host line reaches the server just as written, including missing,
// empty and doubled ones, which an ordinary client would fill in or tidy up.
TEST(HostGuard, AllowedAndRefusedHostsThroughHttp) {
  Served s;
  const std::string token_header = "X-Velloran-Token: " + kToken + "\r\n";
  // Each case is a whole header block and the status it must get. The two accepted ones are a
  // plain loopback name, with and without a port. The refused ones look close to those but add a
  // suffix, a trailing dot, a user part, or give no single host.
  const std::pair<std::string, int> cases[] = {
      {"Host: localhost:" + std::to_string(s.port) + "\r\n", 200},
      {"Host: 127.0.0.1\r\n", 200},
      {"Host: LOCALHOST.\r\n", 400},
      {"Host: 127.0.0.1:8231@evil.example\r\n", 400},
      {"Host: 127.0.0.1.example\r\n", 400},
      {"Host: [::1]:8100\r\n", 400},
      {"Host: localhost.evil.example\r\n", 400},
      {"Host: \r\n", 400},
      {"", 400},
      {"Host: 127.0.0.1\r\nHost: evil.example\r\n", 400},  // two Host headers: neither decides
      {"Host: evil.example\r\nHost: 127.0.0.1\r\n", 400},
  };
  for (const auto& [host, status] : cases) {
    // The right token goes with every case, so a refusal here can only be about the host. Without
    // it a 403 could hide what the Host guard decided.
    std::string answer = s.raw_get("/api/v1/health", host + token_header);
    EXPECT_EQ(raw_status(answer), status) << host;
    if (status == 400) {
      EXPECT_NE(answer.find(R"({"detail":"Invalid host header"})"), std::string::npos);
    }
  }
  // The Host guard comes first: a foreign host without a token is 400, not 403,
  // and it also covers paths outside /api/.
  EXPECT_EQ(raw_status(s.raw_get("/api/v1/health", "Host: evil.example\r\n")), 400);
  EXPECT_EQ(raw_status(s.raw_get("/index.html", "Host: evil.example\r\n")), 400);
}

// The same token is accepted in two places, the request header and the session cookie. The test
// walks from no token through the header to the cookie that session start hands out.
TEST(LaunchTokenGuard, HeaderOrSessionCookie) {
  Served s;
  auto c = s.client();
  auto bare = c.Get("/api/v1/health");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 403);
  EXPECT_EQ(body_json(bare)["detail"], kRefusal);

  // One extra character after the right token: a comparison that stopped at the token's length
  // would let this through.
  auto wrong = c.Get("/api/v1/health", {{"X-Velloran-Token", kToken + "x"}});
  EXPECT_EQ(wrong->status, 403);
  EXPECT_EQ(c.Get("/api/v1/health", s.auth())->status, 200);

  // Session start takes the token from the query, not from the header, because a browser opening
  // an address cannot add headers of its own. It answers with a redirect to the page and sets the
  // cookie for later calls.
  auto start = c.Get("/api/v1/session/start?launch=" + kToken);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status, 303);
  EXPECT_EQ(start->get_header_value("Location"), "/");
  std::string cookie = start->get_header_value("Set-Cookie");
  // rfind with position 0 is a starts-with test. The semicolon is part of what is looked for, so
  // the cookie's value must be the token and nothing more.
  EXPECT_EQ(cookie.rfind("velloran_session=" + kToken + ";", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  // With neither Expires nor Max-Age it is a session cookie, which the browser does not keep for a
  // set time.
  EXPECT_EQ(cookie.find("Expires"), std::string::npos);
  EXPECT_EQ(cookie.find("Max-Age"), std::string::npos);

  // The session cookie comes second here, so the guard has to pick it out by name and not just
  // read the first cookie.
  auto with_cookie = c.Get("/api/v1/runtime", {{"Cookie", "other=1; velloran_session=" + kToken}});
  EXPECT_EQ(with_cookie->status, 200);
  EXPECT_EQ(c.Get("/api/v1/runtime", {{"Cookie", "velloran_session=nope"}})->status, 403);

  // A wrong launch value must leave no cookie behind, as a cookie set on the refusal would reach
  // the browser even with a 403.
  auto bad_start = c.Get("/api/v1/session/start?launch=wrong");
  EXPECT_EQ(bad_start->status, 403);
  EXPECT_FALSE(bad_start->has_header("Set-Cookie"));
  EXPECT_EQ(body_json(bad_start)["detail"], kRefusal);
  EXPECT_EQ(c.Get("/api/v1/session/start")->status, 403);
}

TEST(FrameRoutes, HealthRuntimeAndHandoffReadAndClear) {
  Served s;
  auto c = s.client();
  auto health = c.Get("/api/v1/health", s.auth());
  // The whole body is compared as text, so the order of the keys and the explicit nulls are part
  // of what is fixed here, not just the values.
  EXPECT_EQ(health->body, R"({"status":"ok","app_version":"1.2.0","engine_version":"1.2.0","db_status":"ok",)"
                          R"("ocr":{"state":"not_checked","source":null,"version":null,"reason":null}})");
  EXPECT_EQ(c.Get("/api/v1/runtime", s.auth())->body,
            R"({"telemetry_mode":"off","update_channel":"public_stable","signed_in":false})");

  // Before anything is handed over the answer is a null path and not an error, so the caller can
  // ask without knowing whether there is a bundle.
  EXPECT_EQ(c.Get("/api/v1/startup-handoff", s.auth())->body, R"({"bundle_path":null})");
  s.handoff.set("/tmp/first.zip");
  s.handoff.set("/tmp/b\xC3\xBCndle.zip");  // a later handoff replaces the earlier one
  // Reading takes the path away: this call gets the second bundle, and the same call straight
  // after gets null. The two escaped bytes are one UTF-8 letter and must come through JSON
  // unchanged.
  EXPECT_EQ(body_json(c.Get("/api/v1/startup-handoff", s.auth()))["bundle_path"], "/tmp/b\xC3\xBCndle.zip");
  EXPECT_EQ(c.Get("/api/v1/startup-handoff", s.auth())->body, R"({"bundle_path":null})");
}

// The routes keep references to handler_runs and later, so both must outlive the server. The tests
// therefore declare them before Served, which is then destroyed first.
void add_test_routes(ApiApp& app, std::atomic<int>& handler_runs, std::promise<void>& later) {
  app.add_route({"GET", "/api/v1/test/locked", "lock_test", "", std::nullopt, {}, [](RouteContext&) -> Response {
                   throw OriginLockedError("The origin is locked.", "jo@example.org");
                 }});
  // The job id from the path goes into the message, so the answer shows both that the path
  // parameter was filled in and how the error was mapped.
  app.add_route(
      {"GET", "/api/v1/test/jobs/{job_id}", "get_test_job", "", std::nullopt, {}, [](RouteContext& ctx) -> Response {
         throw ValueError("Job " + ctx.request().param("job_id") + " not found");
       }});
  // A standard library exception, standing for a failure that no handler planned for. Its answer
  // carries the route's own name, key_test, before the exception text.
  app.add_route({"GET", "/api/v1/test/key", "key_test", "", std::nullopt, {}, [](RouteContext&) -> Response {
                   throw std::out_of_range("map::at");
                 }});
  // The schema demands an object with a string "name", and the query value n is an optional
  // integer. Both are declared with the route, and the handler does no checking of its own.
  app.add_route({"POST",
                 "/api/v1/test/echo",
                 "echo_test",
                 "",
                 Json::parse(R"({"type":"object","required":["name"],"properties":{"name":{"type":"string"}}})"),
                 {{"n", "integer", false, ""}},
                 [&handler_runs](RouteContext& ctx) {
                   // The count is the proof that a refused request never got this far. It is
                   // atomic because handlers run on the server's threads while the test reads it.
                   ++handler_runs;
                   return Response::json(ctx.request().json);
                 }});
  app.add_route({"POST", "/api/v1/test/later", "later_test", "", std::nullopt, {}, [&later](RouteContext& ctx) {
                   // A promise can be fulfilled only once, so a test may call this route a single
                   // time. A second call would make set_value throw inside the background task.
                   ctx.after_response([&later] { later.set_value(); });
                   return Response::json(Json{{"scheduled", true}}, 202);
                 }});
}

TEST(ErrorMapping, RefusalValueErrorAndUnexpectedThroughHttp) {
  std::atomic<int> runs{0};
  std::promise<void> later;
  Served s([&](ApiApp& app) { add_test_routes(app, runs, later); });
  auto c = s.client();

  auto locked = c.Get("/api/v1/test/locked", s.auth());
  EXPECT_EQ(locked->status, 409);
  EXPECT_EQ(
      locked->body,
      R"({"detail":{"reason":"origin_locked","message":"The origin is locked.","origin_string":"jo@example.org"}})");
  // The id j42 travels from the path into the exception and back out as the detail, and a
  // ValueError with this message is answered as 404.
  auto missing = c.Get("/api/v1/test/jobs/j42", s.auth());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(body_json(missing)["detail"], "Job j42 not found");
  auto key = c.Get("/api/v1/test/key", s.auth());
  EXPECT_EQ(key->status, 500);
  EXPECT_EQ(body_json(key)["detail"], "key_test: map::at");
}

TEST(InputCheck, BadInputIs422AndTheHandlerNeverRuns) {
  std::atomic<int> runs{0};
  std::promise<void> later;
  Served s([&](ApiApp& app) { add_test_routes(app, runs, later); });
  auto c = s.client();
  // In turn: no body, a cut-off object, the wrong outer type, the wrong type for "name", and no
  // "name" at all. The first two fail as JSON, the others against the schema.
  for (const char* body : {"", "{", "[]", R"({"name": 3})", R"({"other": "x"})"}) {
    auto r = c.Post("/api/v1/test/echo", s.auth(), body, "application/json");
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, 422) << body;
    // For input errors the detail is a list, unlike the plain strings and the object that the
    // other refusals in these tests carry.
    EXPECT_TRUE(body_json(r)["detail"].is_array()) << body;
  }
  // The body is good this time, so the 422 can only come from n, which is not an integer.
  EXPECT_EQ(c.Post("/api/v1/test/echo?n=x", s.auth(), R"({"name":"a"})", "application/json")->status, 422);
  // Five bad bodies and one bad query value have been sent by now, and none of them reached the
  // handler.
  EXPECT_EQ(runs, 0);
  auto ok = c.Post("/api/v1/test/echo?n=3", s.auth(), R"({"name":"a"})", "application/json");
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"name":"a"})");
  EXPECT_EQ(runs, 1);
}

TEST(WorkerPool, AfterResponseTasksRunOnThePool) {
  std::atomic<int> runs{0};
  std::promise<void> later;
  // The future is taken before the server starts, so the task cannot finish before there is
  // something to wait on.
  auto done = later.get_future();
  Served s([&](ApiApp& app) { add_test_routes(app, runs, later); });
  auto r = s.client().Post("/api/v1/test/later", s.auth(), "", "application/json");
  EXPECT_EQ(r->status, 202);
  // The task runs apart from the answer, so the 202 may arrive before it is done. The wait is
  // bounded so that a task that never runs fails the test and does not hang it.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(WorkerPool, LongWorkNeverStarvesTheHandlers) {
  // The lock, the condition and the flag come before Served because the background tasks refer to
  // them and must be able to use them until the server is gone.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  Served s([&](ApiApp& app) {
    app.add_route({"POST", "/api/v1/test/long", "long_test", "", std::nullopt, {}, [&](RouteContext& ctx) {
                     ctx.after_response([&] {
                       std::unique_lock<std::mutex> lock(mu);
                       // Each task holds its background thread here until the test sets open, so
                       // the amount of stuck work is known exactly.
                       cv.wait(lock, [&] { return open; });
                     });
                     return Response::json(Json{{"scheduled", true}}, 202);
                   }});
  });
  // More long work than the handlers have workers, all of it stuck.
  for (int i = 0; i < 12; ++i) {
    // The 202 has to come back at once although the task behind it is stuck. If the task ran on
    // the handler's thread, the later posts would find no free worker.
    EXPECT_EQ(s.client().Post("/api/v1/test/long", s.auth(), "", "application/json")->status, 202);
  }
  // Tasks start some time after their answers, so the count is polled and not read once.
  EXPECT_TRUE(testing::eventually([&] { return s.app->background().active() == kBackgroundThreadLimit; }));
  // Each round opens its own connection and allows one second, so a health call queued behind the
  // long work would show up as a missing answer.
  for (int i = 0; i < 20; ++i) {
    const std::string health =
        raw_http(s.port,
                 "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velloran-Token: " + kToken +
                     "\r\nConnection: close\r\n\r\n",
                 std::chrono::milliseconds(1000));
    ASSERT_EQ(raw_status(health), 200) << "health did not answer while long work ran";
  }
  const Json queue = Json::parse(s.client().Get("/api/v1/background-work", s.auth())->body);
  // The twelve tasks split into those that hold a thread and those that queue for one. With a
  // limit of 4, for instance, it would be 4 running and 8 waiting.
  EXPECT_EQ(queue["running"], kBackgroundThreadLimit);
  EXPECT_EQ(queue["waiting"], 12 - kBackgroundThreadLimit);
  {
    // The flag changes under the lock the tasks wait with. Otherwise a task could check it, miss
    // the notification and then sleep for good.
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
  cv.notify_all();
  // Both counts must fall to zero, so the queued tasks have run too and were not dropped.
  EXPECT_TRUE(testing::eventually([&] { return s.app->background().active() + s.app->background().waiting() == 0; }));
}

TEST(WorkerPool, AtMostEightHandlersRunAndTheNinthWaits) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;
  Served s([&](ApiApp& app) {
    app.add_route({"GET", "/api/v1/test/gate", "gate", "", std::nullopt, {}, [&](RouteContext&) {
                     std::unique_lock<std::mutex> lock(mu);
                     ++inside;
                     // This wakes the test, which waits on the same condition for inside to reach
                     // 8. The handler itself then waits for open.
                     cv.notify_all();
                     cv.wait(lock, [&] { return open; });
                     return Response::json(Json::object());
                   }});
  });
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 9; ++i) {
    // Each call needs a thread of its own because it blocks until the gate opens. A request that
    // fails outright is reported as 0, which the final check refuses.
    calls.push_back(std::async(std::launch::async, [&] {
      auto r = s.client().Get("/api/v1/test/gate", s.auth());
      return r ? r->status : 0;
    }));
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    // Waiting for all eight to be inside first means that the ninth, whichever call that is, finds
    // every worker taken.
    cv.wait(lock, [&] { return inside == 8; });
  }
  // The ninth request has reached the pool's queue, not a worker.
  while (s.app->pool().waiting() < 1) std::this_thread::yield();
  EXPECT_EQ(s.app->pool().active(), 8u);
  {
    std::lock_guard<std::mutex> lock(mu);
    // The ninth is known to be queued by now, so a count still at 8 shows that it has not slipped
    // into the handler.
    EXPECT_EQ(inside, 8);
    open = true;
  }
  cv.notify_all();
  // The ninth runs once a worker is free. It finds open already set, passes straight through and
  // answers 200 like the rest.
  for (auto& f : calls) EXPECT_EQ(f.get(), 200);
}

// A small built interface: the page, one asset, and a file beside the assets folder whose text
// must never be served as an asset. Declare it before Served, since the page is read from this
// folder while the server runs.
struct Ui {
  testing::TempDir dist;
  Ui() {
    testing::write_file(dist.path() / "index.html", "<!doctype html><title>Velloran UI</title>");
    testing::write_file(dist.path() / "assets" / "app.js", "console.log(1)");
    testing::write_file(dist.path() / "secret.txt", "outside assets");
  }
};

TEST(StaticInterface, ApiPathsNeverGetThePage) {
  Ui ui;
  Served s([&](ApiApp& app) { mount_static_ui(app, ui.dist.path()); });
  auto c = s.client();
  // No such file exists. Paths like this belong to the interface's own navigation, so the server
  // answers them with index.html.
  auto page = c.Get("/matters/abc/review");  // no token needed outside /api/
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<!doctype html><title>Velloran UI</title>");
  EXPECT_EQ(c.Get("/")->status, 200);

  // An unknown API path must stay a JSON 404. If the page's catch-all took it, a caller would get
  // HTML with status 200 for a mistyped route.
  auto unknown_api = c.Get("/api/v1/nope", s.auth());
  EXPECT_EQ(unknown_api->status, 404);
  EXPECT_EQ(unknown_api->body, R"({"detail":"Not Found"})");
  EXPECT_EQ(c.Get("/api/v1/nope")->status, 403);  // and without a token the guard answers first

  auto js = c.Get("/assets/app.js");
  EXPECT_EQ(js->status, 200);
  EXPECT_EQ(js->body, "console.log(1)");
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  // A missing asset is a 404 too and not the page, which a browser would otherwise try to run as a
  // script.
  EXPECT_EQ(c.Get("/assets/missing.js")->status, 404);

  // The page is read afresh on every request.
  testing::write_file(ui.dist.path() / "index.html", "v2");
  EXPECT_EQ(c.Get("/anything")->body, "v2");
}

TEST(StaticInterface, AssetPathsCannotLeaveTheAssetsFolder) {
  Ui ui;
  Served s([&](ApiApp& app) { mount_static_ui(app, ui.dist.path()); });
  // The same step upwards written plainly, with encoded dots and with an encoded slash, then an
  // absolute path after a double slash, and a zero byte. They go out raw so that no client tidies
  // them first.
  for (const char* path : {"/assets/../secret.txt", "/assets/%2e%2e/secret.txt", "/assets/..%2fsecret.txt",
                           "/assets//etc/passwd", "/assets/%00"}) {
    std::string answer = s.raw_get(path, "Host: 127.0.0.1\r\n");
    EXPECT_EQ(answer.find("outside assets"), std::string::npos) << path;
    // A Unix password file starts with the root entry, so this text in the answer would mean that
    // the absolute path had been followed. The status is left open, as only the content matters.
    EXPECT_EQ(answer.find("root:"), std::string::npos) << path;
  }
}

TEST(ApiDocs, OffByDefaultAndGeneratedFromTheRoutesWhenOn) {
  {
    Served off;
    EXPECT_EQ(off.client().Get("/openapi.json")->status, 404);
    EXPECT_EQ(off.client().Get("/docs")->status, 404);
    EXPECT_EQ(off.client().Get("/redoc")->status, 404);
  }
  {
    Ui ui;
    Served off_with_ui([&](ApiApp& app) { mount_static_ui(app, ui.dist.path()); });
    auto docs = off_with_ui.client().Get("/docs");
    EXPECT_EQ(docs->body, "<!doctype html><title>Velloran UI</title>");  // the interface's catch-all
  }
  std::atomic<int> runs{0};
  std::promise<void> later;
  // The last argument turns the documentation routes on. The test routes are added as well, to
  // show that the description is built from whatever is registered.
  Served on([&](ApiApp& app) { add_test_routes(app, runs, later); }, true);
  auto spec = on.client().Get("/openapi.json");
  ASSERT_EQ(spec->status, 200);
  Json doc = Json::parse(spec->body);
  EXPECT_EQ(doc["info"]["title"], "Velloran Local API");
  EXPECT_EQ(doc["info"]["version"], "1.2.0");
  for (const char* path : {"/api/v1/health", "/api/v1/startup-handoff", "/api/v1/runtime", "/api/v1/test/echo",
                           "/api/v1/test/jobs/{job_id}"}) {
    EXPECT_TRUE(doc["paths"].contains(path)) << path;
  }
  // The schema given when the route was added must reappear as the request body's schema, so the
  // check and the documentation share one source.
  EXPECT_EQ(
      doc["paths"]["/api/v1/test/echo"]["post"]["requestBody"]["content"]["application/json"]["schema"]["required"][0],
      "name");
  for (const char* page : {"/docs", "/redoc"}) {
    auto r = on.client().Get(page);
    EXPECT_EQ(r->status, 200) << page;
    EXPECT_NE(r->body.find("/api/v1/test/echo"), std::string::npos) << page;
    // Self-contained: nothing is fetched from elsewhere.
    EXPECT_EQ(r->body.find("src=\"http"), std::string::npos) << page;
    EXPECT_EQ(r->body.find("href=\"http"), std::string::npos) << page;
  }
}

TEST(Cors, AReleaseRunAnswersNoOtherOriginNotEvenALocalOne) {
  Served s;
  auto c = s.client();
  for (const char* origin : {"http://localhost:3000", "http://127.0.0.1:3000", "http://127.0.0.1:8100"}) {
    SCOPED_TRACE(origin);
    // The token is right in all three requests, so what is refused here is the origin alone.
    auto pre = c.Options("/api/v1/health",
                         {{"X-Velloran-Token", kToken}, {"Origin", origin}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(pre->status, 400);
    EXPECT_FALSE(pre->has_header("Access-Control-Allow-Origin"));
    // Only the missing headers are checked. Without them a browser keeps the answer from the page
    // that asked, whatever the status.
    auto read = c.Get("/api/v1/health", {{"X-Velloran-Token", kToken}, {"Origin", origin}});
    EXPECT_FALSE(read->has_header("Access-Control-Allow-Origin"));
    EXPECT_FALSE(read->has_header("Access-Control-Allow-Credentials"));
    // A write from such a page is refused outright.
    auto write = c.Post("/api/v1/jobs", {{"X-Velloran-Token", kToken}, {"Origin", origin}}, "{}", "application/json");
    EXPECT_EQ(write->status, 403);
  }
}

TEST(Cors, PreflightAndSimpleRequestsFromLocalOriginsUnderDev) {
  // No extra routes, documentation off, and the development origins allowed: the third argument is
  // the one thing that differs from a release run.
  Served s({}, false, development_origins());
  auto c = s.client();
  auto allowed = c.Options("/api/v1/health", {{"X-Velloran-Token", kToken},
                                              {"Origin", "http://localhost:3000"},
                                              {"Access-Control-Request-Method", "GET"},
                                              {"Access-Control-Request-Headers", "x-velloran-token"}});
  EXPECT_EQ(allowed->status, 200);
  // The origin is named back and not answered with a star, because browsers reject a star when
  // credentials are allowed.
  EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Credentials"), "true");
  auto foreign = c.Options(
      "/api/v1/health",
      {{"X-Velloran-Token", kToken}, {"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(foreign->status, 400);
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));
  // Without the token the pre-flight never reaches the cross-origin rules.
  auto no_token =
      c.Options("/api/v1/health", {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(no_token->status, 403);

  auto simple = c.Get("/api/v1/health", {{"X-Velloran-Token", kToken}, {"Origin", "http://127.0.0.1:8100"}});
  EXPECT_EQ(simple->get_header_value("Access-Control-Allow-Origin"), "http://127.0.0.1:8100");
  auto simple_foreign = c.Get("/api/v1/health", {{"X-Velloran-Token", kToken}, {"Origin", "http://evil.example"}});
  // A simple request from a foreign origin is still answered. What protects the content is the
  // missing header, which makes the browser withhold it.
  EXPECT_EQ(simple_foreign->status, 200);
  EXPECT_FALSE(simple_foreign->has_header("Access-Control-Allow-Origin"));
}

TEST(BadInput, NeverBringsTheServerDown) {
  std::atomic<int> runs{0};
  std::promise<void> later;
  Served s([&](ApiApp& app) { add_test_routes(app, runs, later); });
  // 200 KiB, used in turn as a host, as another header's value and as a path, to go past what a
  // server would accept in each place.
  const std::string huge(200 * 1024, 'a');
  // Broken request lines, oversized parts, and bodies that do not match their headers. The echo
  // requests carry the token, so they pass the token guard and reach the reading of the body.
  const std::string requests[] = {
      "garbage\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/v1/health HTTP/1.1\r\nHost: " + huge + "\r\n\r\n",
      "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + huge + "\r\n\r\n",
      "GET /" + huge + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/v1/health HTTP/1.1\r\nHost: \xff\xfe\x00\x01\r\n\r\n",
      "POST /api/v1/test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velloran-Token: " + kToken +
          "\r\nContent-Length: 5\r\n\r\n\xff\xfe{[\"",
      "POST /api/v1/test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velloran-Token: " + kToken +
          "\r\nContent-Length: 999999999999\r\n\r\n{}",
      "POST /api/v1/test/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velloran-Token: " + kToken +
          "\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "BREW /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
      "GET /api/v1/%zz%00 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Velloran-Token: " + kToken + "\r\n\r\n",
  };
  for (const auto& req : requests) {
    // Some of these never complete, such as two bytes sent under a length of 999999999999, so each
    // one gets a time limit and the next follows on a new connection.
    std::string answer = raw_http(s.port, req, std::chrono::milliseconds(1500));
    int status = raw_status(answer);
    // A 0 is accepted beside the 4xx range because dropping such a connection is also a fair
    // reply. A 5xx or a success is not.
    EXPECT_TRUE(status == 0 || (status >= 400 && status < 500)) << req.substr(0, 60) << " -> " << status;
  }
  auto health = s.client().Get("/api/v1/health", s.auth());
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(runs, 0);
}

TEST(Lifespan, HealingStepsRunInOrderOnTheContainerAndTheirFailuresAreNotFatal) {
  std::vector<std::string> steps;
  std::mutex mu;
  // The lock is there because the healing steps may run on a thread other than the one that reads
  // the list.
  auto record = [&](const std::string& s) {
    std::lock_guard<std::mutex> lock(mu);
    steps.push_back(s);
  };
  {
    Served s([&](ApiApp& app) {
      // The first step records itself and then throws. The second must still run and the server
      // must still answer, or the checks below fail.
      app.lifespan().heal_detection = [&](services::ServiceContainer&) -> HealCounts {
        record("heal_detection");
        throw std::runtime_error("registry locked");
      };
      app.lifespan().heal_creation = [&](services::ServiceContainer& c) -> HealCounts {
        // Recording the workspace folder's name shows that the step was given a working container,
        // and puts "workspace" between the two step names in the expected list.
        record(c.workspace_root().filename().string());
        record("heal_creation");
        return {{"jobs_healed", 2}};
      };
    });
    EXPECT_EQ(s.client().Get("/api/v1/health", s.auth())->status, 200);
  }
  // Read after the block has closed and the server is gone, so no step can still be adding to the
  // list.
  EXPECT_EQ(steps, (std::vector<std::string>{"heal_detection", "workspace", "heal_creation"}));
}

}  // namespace
}  // namespace velloran::api
