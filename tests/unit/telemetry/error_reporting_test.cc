// What may leave the machine: the privacy file's rules (the choice, the
// device id per release, forgetting it when reporting is switched off) and
// the allow-list every error event is rebuilt from, end to end through the
// reporting client with the network replaced.
#include "telemetry/error_reporting.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "db/sqlite.h"
#include "support/test_support.h"
#include "telemetry/privacy.h"

namespace velloran::telemetry {
namespace {

namespace fs = std::filesystem;

TEST(Privacy, TheChoiceAndTheDeviceIdFollowTheirRules) {
  testing::TempDir home;
  PrivacySettings p(home.path() / ".velloran" / "privacy.json");
  EXPECT_TRUE(p.error_reporting_enabled()) << "on until the operator says otherwise";
  EXPECT_EQ(p.status(), (Json{{"error_reporting_enabled", true}, {"decided", false}, {"decided_at", nullptr}}));
  EXPECT_FALSE(fs::exists(p.file())) << "nothing stored until an id is asked for";

  const std::string id = p.device_id("velloran@1.2.0");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(p.device_id("velloran@1.2.0"), id);
  const std::string next = p.device_id("velloran@1.2.1");
  EXPECT_NE(next, id);
  const Json stored = Json::parse(testing::read_file(p.file()));
  EXPECT_EQ(stored["device_id"], next) << "the old id is replaced, not kept";
  EXPECT_EQ(stored["device_id_release"], "velloran@1.2.1");
  EXPECT_EQ(testing::read_file(p.file()), stored.dump(2));

  const Json off = p.set_error_reporting(false);
  EXPECT_EQ(off["error_reporting_enabled"], false);
  EXPECT_EQ(off["decided"], true);
  EXPECT_TRUE(off["decided_at"].is_string());
  const Json after = Json::parse(testing::read_file(p.file()));
  EXPECT_FALSE(after.contains("device_id"));
  EXPECT_FALSE(after.contains("device_id_release"));
  EXPECT_EQ(after["error_reporting"], false);
  // Back on: a fresh id, never the one from before the opt-out.
  p.set_error_reporting(true);
  EXPECT_NE(p.device_id("velloran@1.2.1"), next);

  for (const char* bad : {"not json", "[1, 2]", "\"text\"", ""}) {
    testing::write_file(p.file(), bad);
    EXPECT_TRUE(p.error_reporting_enabled()) << bad;
    EXPECT_EQ(p.status()["decided"], false) << bad;
  }
}

TEST(ErrorEvents, OnlyTheAllowedPartsOfAnEventAreKept) {
  const Json event = Json::parse(R"({
    "event_id": "e1", "timestamp": "2026-01-01T00:00:00Z", "platform": "native", "level": "error",
    "release": "velloran@1.2.0", "environment": "production", "sdk": {"name": "x"}, "logger": "velloran",
    "modules": {"a": "1"}, "message": "could not open /home/jo/Jo Smith medical.pdf",
    "logentry": {"message": "Jo Smith"}, "request": {"url": "http://x"}, "user": {"id": "jo"},
    "breadcrumbs": [{"message": "opened"}], "extra": {"text": "Dear Jo"}, "server_name": "jo-laptop",
    "exception": {"values": [
      {"type": "ValueError", "module": "engine", "value": "bad page in /home/jo/Jo Smith medical.pdf",
       "mechanism": {"type": "generic", "handled": true, "data": {"path": "/home/jo"},
                     "meta": {"errno": {"number": 2, "name": "ENOENT"}, "signal": {"number": 11}}},
       "stacktrace": {"frames": [
         {"function": "render", "module": "engine", "lineno": 10, "colno": 2, "in_app": true,
          "filename": "/home/jo/src/render.cc", "abs_path": "C:\\Users\\op\\ws\\matter\\render_worker",
          "vars": {"text": "Dear Jo"}, "context_line": "secret"},
         {"function": "main", "abs_path": "/opt/velloran/", "filename": 7},
         "not a frame"]}},
      "not a value",
      {"type": "OSError", "mechanism": {"meta": {"errno": {"number": true}}}}]},
    "transaction": "/api/v1/jobs/{job_id}", "transaction_info": {"source": "route"},
    "contexts": {"os": {"name": "Linux"}, "runtime": {"name": "velloran"}, "device": {"model": "x"},
                 "trace": {"trace_id": "1"}},
    "tags": {"device": "abc", "matter": "Jo Smith"}})");
  const std::optional<Json> out = before_send(event);
  ASSERT_TRUE(out);
  const Json expected = Json::parse(R"({
    "event_id": "e1", "timestamp": "2026-01-01T00:00:00Z", "platform": "native", "level": "error",
    "release": "velloran@1.2.0", "environment": "production", "sdk": {"name": "x"}, "logger": "velloran",
    "modules": {"a": "1"},
    "exception": {"values": [
      {"type": "ValueError", "module": "engine", "value": "",
       "mechanism": {"type": "generic", "handled": true, "meta": {"errno": {"number": 2}}},
       "stacktrace": {"frames": [
         {"function": "render", "module": "engine", "lineno": 10, "colno": 2, "in_app": true,
          "filename": "render.cc", "abs_path": "render_worker"},
         {"function": "main", "filename": 7, "abs_path": "[path]"}]}},
      {"type": "OSError", "value": "", "mechanism": {}}]},
    "transaction": "/api/v1/jobs/{job_id}", "transaction_info": {"source": "route"},
    "contexts": {"os": {"name": "Linux"}, "runtime": {"name": "velloran"}},
    "tags": {"device": "abc"}})");
  EXPECT_EQ(*out, expected) << out->dump(2);
  EXPECT_EQ(out->dump().find("Jo"), std::string::npos);

  EXPECT_FALSE(before_send(Json::array({1})));
  EXPECT_FALSE(before_send(Json("text")));
  // A transaction not named by its route, and no tags left: both go.
  const Json bare = *before_send(
      Json{{"transaction", "/home/jo"}, {"transaction_info", {{"source", "url"}}}, {"tags", {{"matter", "x"}}}});
  EXPECT_EQ(bare, Json::object());
}

TEST(ErrorEvents, SqlitesOwnErrorNameIsFoundThroughWrappingExceptions) {
  std::exception_ptr wrapped;
  try {
    try {
      throw db::DatabaseError("database is locked", 5);
    } catch (...) {
      std::throw_with_nested(std::runtime_error("could not save the decision for /home/jo/a.pdf"));
    }
  } catch (...) {
    wrapped = std::current_exception();
  }
  EXPECT_EQ(sqlite_error_name(wrapped), "SQLITE_BUSY");
  EXPECT_EQ((*before_send(Json::object(), wrapped))["tags"], (Json{{"sqlite_error", "SQLITE_BUSY"}}));
  EXPECT_EQ(sqlite_error_name(std::make_exception_ptr(db::DatabaseError("x", 2067))), "SQLITE_CONSTRAINT")
      << "an extended code names its primary";
  EXPECT_FALSE(sqlite_error_name(std::make_exception_ptr(std::runtime_error("SQLITE_BUSY"))))
      << "a message saying the name is not SQLite saying it";
  EXPECT_FALSE(sqlite_error_name(nullptr));
}

TEST(ErrorEvents, AnEndpointIsReadOnlyInItsOwnShape) {
  const auto e = ReportingEndpoint::parse("https://0123abcd@errors.example.org/42");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->store_url, "https://errors.example.org/api/42/store/");
  EXPECT_EQ(e->public_key, "0123abcd");
  EXPECT_EQ(ReportingEndpoint::parse("http://k:secret@127.0.0.1:9000/base/path/7/")->store_url,
            "http://127.0.0.1:9000/base/path/api/7/store/");
  for (const char* bad :
       {"", "errors.example.org/42", "ftp://k@host/1", "https://host/42", "https://k@host", "file://k@/etc/passwd/1"}) {
    EXPECT_FALSE(ReportingEndpoint::parse(bad)) << bad;
  }
  EXPECT_FALSE(init("", true, "velloran@1.2.0", "id")) << "no endpoint: nothing starts";
  EXPECT_FALSE(init("https://k@host/1", false, "velloran@1.2.0", "id")) << "switched off: nothing starts";
  EXPECT_FALSE(init("not an endpoint", true, "velloran@1.2.0", "id"));
  EXPECT_FALSE(report_handled(std::make_exception_ptr(std::runtime_error("x")))) << "no client, nothing taken";
}

TEST(ErrorEvents, AHandledFailureLeavesAsItsTypeAndNothingItSays) {
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::tuple<std::string, std::string, Json>> sent;
  set_report_transport_for_testing([&](const std::string& url, const std::string& auth, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu);
    sent.emplace_back(url, auth, Json::parse(body));
    arrived.notify_all();
    return true;
  });
  ASSERT_TRUE(init("https://pubkey@errors.example.org/42", true, "velloran@1.2.0", "0123456789abcdef0123456789abcdef"));
  std::exception_ptr failure;
  try {
    try {
      throw db::DatabaseError("database is locked", 5);
    } catch (...) {
      std::throw_with_nested(std::runtime_error("cannot read /home/jo/Jo Smith medical.pdf"));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  EXPECT_TRUE(report_handled(failure));
  EXPECT_TRUE(report_handled_kind("OcrEngineFailedToStart"));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return sent.size() == 2; }));
  }
  shutdown_reporting(std::chrono::seconds(1));
  set_report_transport_for_testing({});
  EXPECT_FALSE(report_handled(failure)) << "a stopped client takes nothing";

  const auto& [url, auth, event] = sent[0];
  EXPECT_EQ(url, "https://errors.example.org/api/42/store/");
  EXPECT_NE(auth.find("sentry_key=pubkey"), std::string::npos);
  EXPECT_EQ(event.dump().find("Jo"), std::string::npos) << event.dump();
  EXPECT_EQ(event.dump().find("/home"), std::string::npos);
  EXPECT_EQ(event["release"], "velloran@1.2.0");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "");
  EXPECT_FALSE(event["exception"]["values"][0]["type"].get<std::string>().empty());
  EXPECT_EQ(event["tags"], (Json{{"device", "0123456789abcdef0123456789abcdef"}, {"sqlite_error", "SQLITE_BUSY"}}));
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(std::get<2>(sent[1])["exception"]["values"][0]["type"], "OcrEngineFailedToStart");
}

// An endpoint that does not answer (here: a transport held until the test
// lets it go) never holds up the caller: every report returns at once, the
// queue keeps at most its bound, what does not fit is dropped, and what
// was kept is sent once the endpoint answers. (Were a report to wait for
// the endpoint, this test would hang instead of passing.)
TEST(ErrorEvents, AStuckEndpointNeverHoldsUpTheCallerAndTheQueueDropsWhatDoesNotFit) {
  std::mutex mu;
  std::condition_variable changed;
  bool released = false;
  int in_transport = 0, delivered = 0;
  set_report_transport_for_testing([&](const std::string&, const std::string&, const std::string&) {
    std::unique_lock<std::mutex> lock(mu);
    ++in_transport;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    ++delivered;
    changed.notify_all();
    return true;
  });
  ASSERT_TRUE(init("https://pubkey@errors.example.org/42", true, "velloran@1.2.0", ""));
  ASSERT_TRUE(report_handled_kind("First"));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return in_transport == 1; }));
  }
  int accepted = 0;
  for (int i = 0; i < 40; ++i) accepted += report_handled_kind("Stuck") ? 1 : 0;
  EXPECT_EQ(accepted, 32) << "the queue holds 32 behind the one being sent";
  {
    std::unique_lock<std::mutex> lock(mu);
    released = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return delivered == 33; }));
  }
  shutdown_reporting(std::chrono::seconds(1));
  set_report_transport_for_testing({});
}

}  // namespace
}  // namespace velloran::telemetry
