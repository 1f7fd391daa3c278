// The API application served on an ephemeral loopback port with a temporary
// home, for tests that go through real HTTP.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/api_app.h"
#include "api/server.h"
#include "common/json.h"
#include "support/test_support.h"

namespace velloran::testing {

inline const std::string kToken = "test-token-0123456789-abcdefghijklmnopqrstuvwxyz";

class Served {
 public:
  explicit Served(std::function<void(api::ApiApp&)> setup = {}, bool docs = false,
                  std::vector<std::string> cors_origins = {}) {
    api::ApiOptions options;
    options.registry_db_path = home.path() / "registry.db";
    options.workspace_root = home.path() / "workspace";
    options.documents_root = home.path() / "Documents" / "Velloran";
    options.token = kToken;
    options.docs_enabled = docs;
    options.cors_origins = std::move(cors_origins);
    options.handoff = &handoff;
    // No signature model unless a test brings one: the project's own must
    // not decide what these tests see.
    options.models_dir = home.path() / "models";
    app = api::build_api_app(options);
    if (setup) setup(*app);
    server = std::make_unique<api::ApiServer>(*app);
    port = server->bind(0);
    thread = std::thread([this] { server->serve(); });
    while (!server->is_running()) std::this_thread::yield();
  }
  ~Served() {
    server->stop();
    thread.join();
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(10));
    return c;
  }
  httplib::Headers auth() const { return {{"X-Velloran-Token", kToken}}; }
  // One authorised request under /api/v1 (a GET, or a POST with `body` as
  // JSON): the status and the answer, parsed when it is JSON, else as text.
  std::pair<int, Json> call(const std::string& method, const std::string& path, const Json& body = nullptr) const {
    httplib::Client c = client();
    c.set_read_timeout(std::chrono::seconds(60));
    auto r = method == "GET" ? c.Get("/api/v1" + path, auth())
                             : c.Post("/api/v1" + path, auth(), body.is_null() ? "" : body.dump(), "application/json");
    EXPECT_TRUE(r) << method << " " << path;
    if (!r) return {0, nullptr};
    Json parsed = Json::parse(r->body, nullptr, false);
    return {r->status, parsed.is_discarded() ? Json(r->body) : parsed};
  }
  // The answer of a request that must succeed.
  Json ok(const std::string& method, const std::string& path, const Json& body = nullptr) const {
    auto [status, answer] = call(method, path, body);
    EXPECT_EQ(status, 200) << method << " " << path << ": " << answer.dump();
    return answer;
  }
  // The Matter's row once its status is no longer `busy` (long work ends).
  Json wait_while(const std::string& job_id, const std::string& busy) const {
    Json row;
    eventually([&] {
      row = ok("GET", "/jobs/" + job_id);
      return row["status"] != busy;
    });
    return row;
  }
  // A Matter of a folder's files, once it has been made; its id.
  std::string folder_matter(const std::filesystem::path& folder) const {
    const std::string job =
        ok("POST", "/jobs",
           Json{{"job_type", "redaction"}, {"source_mode", "local_folder"}, {"source_path", folder.string()}})["job_id"]
            .get<std::string>();
    wait_while(job, "indexing");
    return job;
  }
  std::string raw_get(const std::string& path, const std::string& extra_headers) const {
    return raw_http(port, "GET " + path + " HTTP/1.1\r\n" + extra_headers + "Connection: close\r\n\r\n");
  }

  TempDir home;
  api::StartupHandoff handoff;
  std::unique_ptr<api::ApiApp> app;
  std::unique_ptr<api::ApiServer> server;
  std::thread thread;
  int port = 0;
};

}  // namespace velloran::testing
