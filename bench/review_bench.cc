// Page view latency through the API on a real Matter: the first view of a
// 300-dpi A4 page (render, PNG encoding, coverage, first-view stamp), then
// views of the same page once its image is cached, and the image itself.
// Then the same server under load: eight whole-Matter detections over
// scanned pages at once, while health and a cached page view are asked for
// again and again; their latency percentiles say whether requests still get
// through while long work runs.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "api/api_app.h"
#include "api/server.h"
#include "bench_timing.h"
#include "common/json.h"
#include "common/random.h"
#include "engine/mupdf_context.h"
#include "fixtures/pdf_fixtures.h"
#include "services/service_container.h"

namespace {

using namespace velloran;
namespace fs = std::filesystem;
using bench::Clock;
using bench::median;

// The same string goes into the server's options and into the header of each request, so the two
// sides agree.
const std::string kToken(43, 't');
constexpr int kPages = 20;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The vector is taken by value, so sorting leaves the caller's samples in the order they were
// measured. The rank is p times the count, cut to a whole number: with 10 samples, 0.5 picks index
// 5 and 0.99 picks index 9, the largest. The min keeps p = 1 inside the vector. The vector must
// not be empty.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  velloran::engine::tune_heap_for_renders();
  const fs::path home = fs::temp_directory_path() / ("velloran-bench-review-" + new_id());
  fs::create_directories(home / "case");
  ::setenv("VELLORAN_WORKSPACE_ROOT", (home / "workspace").c_str(), 1);
  fixtures::DocSpec spec;
  for (int i = 1; i <= kPages; ++i) {
    fixtures::PageSpec p;
    for (int line = 0; line < 45; ++line) {
      p.text.push_back({60, 70.0 + 16 * line, 10,
                        "Page " + std::to_string(i) + " line " + std::to_string(line) +
                            ": the quick brown fox wrote to jo.smith@example.org about the meeting."});
    }
    spec.pages.push_back(p);
  }
  fixtures::write_pdf(home / "case" / "letters.pdf", spec);

  api::ApiOptions options;
  options.token = kToken;
  options.registry_db_path = home / "registry.db";
  options.workspace_root = home / "workspace";
  auto app = api::build_api_app(options);
  api::ApiServer server(*app);
  // Port 0 lets the system pick a free port; both clients below connect to the number returned.
  const int port = server.bind(0);
  // Serving needs a thread of its own because this one plays the client. The wait that follows
  // keeps the first request from being sent before the server runs.
  std::thread serving([&] { server.serve(); });
  while (!server.is_running()) std::this_thread::yield();
  httplib::Client client("127.0.0.1", port);
  // One connection is reused, so the timings after the first request don't include connecting
  // again.
  client.set_keep_alive(true);
  client.set_read_timeout(std::chrono::seconds(60));
  httplib::Headers headers{{"X-Velloran-Token", kToken}};

  auto created = client.Post(
      "/api/v1/jobs", headers,
      Json{{"job_type", "redaction"}, {"source_mode", "local_folder"}, {"source_path", (home / "case").string()}}
          .dump(),
      "application/json");
  const std::string job_id = Json::parse(created->body)["job_id"].get<std::string>();
  // The id is read straight from the app's container, not over HTTP. The case folder holds a
  // single PDF, so the first document is the one to view.
  const std::string document_id = app->container()->matter(job_id).documents.list_by_job(job_id).at(0).document_id;
  auto page_url = [&](int n) {
    return "/api/v1/documents/" + document_id + "/pages/" + std::to_string(n) + "?job_id=" + job_id;
  };

  std::vector<double> first, cached, image;
  std::string render_url;
  for (int n = 1; n <= kPages; ++n) {
    auto t0 = Clock::now();
    auto r = client.Get(page_url(n), headers);
    // The clock is read before the answer is checked or parsed, so JSON work in this client isn't
    // counted.
    first.push_back(ms_since(t0));
    if (!r || r->status != 200) {
      std::fprintf(stderr, "page view failed: %s\n", r ? r->body.c_str() : "no answer");
      return 1;
    }
    render_url = Json::parse(r->body)["render_url"].get<std::string>();
    // Five repeats a page give 100 cached samples against 20 first views.
    for (int k = 0; k < 5; ++k) {
      t0 = Clock::now();
      client.Get(page_url(n), headers);
      cached.push_back(ms_since(t0));
    }
    t0 = Clock::now();
    client.Get(render_url, headers);
    image.push_back(ms_since(t0));
  }
  std::printf(
      "page view, 300 dpi A4 (%d pages of 45 lines): first view (render) median %.0f ms, max %.0f ms; "
      "cached view median %.1f ms; page image %.1f ms\n",
      kPages, median(first), *std::max_element(first.begin(), first.end()), median(cached), median(image));

  // Eight Matters of scanned pages (OCR makes their detection slow), all detecting at once.
  constexpr int kMatters = 8;
  std::vector<std::string> busy;
  for (int k = 0; k < kMatters; ++k) {
    const fs::path folder = home / ("scans" + std::to_string(k));
    // The lines go into the page's image, not its text, so detection has to read them by OCR.
    fixtures::PageSpec scan;
    for (int line = 0; line < 20; ++line) {
      scan.image.push_back(
          {60, 80.0 + 30 * line, 12,
           "Scanned line " + std::to_string(line) + ": write to jo.smith@example.org or call 07912 345678"});
    }
    fixtures::write_pdf(folder / "scan.pdf", {{scan, scan, scan, scan}, "", "", ""});
    auto made = client.Post(
        "/api/v1/jobs", headers,
        Json{{"job_type", "redaction"}, {"source_mode", "local_folder"}, {"source_path", folder.string()}}.dump(),
        "application/json");
    busy.push_back(Json::parse(made->body)["job_id"].get<std::string>());
  }
  const Json press{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}};
  // The probing below gets samples only while at least one of these jobs still reports that it is
  // detecting.
  for (const auto& id : busy)
    client.Post("/api/v1/jobs/" + id + "/start-detection", headers, press.dump(), "application/json");
  httplib::Client prober("127.0.0.1", port);
  prober.set_keep_alive(true);
  prober.set_read_timeout(std::chrono::seconds(60));
  std::vector<double> health, view;
  const auto load_start = Clock::now();
  // Stops at the first job still detecting. A request that fails counts as not detecting, as does
  // any other status.
  auto any_detecting = [&] {
    for (const auto& id : busy) {
      auto r = prober.Get("/api/v1/jobs/" + id, headers);
      if (r && Json::parse(r->body)["status"] == "detecting") return true;
    }
    return false;
  };
  // Ten minutes is the limit, checked between rounds, so a job that never finishes can't hold the
  // run here.
  while (any_detecting() && ms_since(load_start) < 600'000) {
    auto t0 = Clock::now();
    auto h = prober.Get("/api/v1/health", headers);
    // A failed probe is scored as 60 seconds, the client's read timeout, instead of being dropped.
    // One failure in 50 samples therefore shows up as both the p99 and the maximum.
    health.push_back(h && h->status == 200 ? ms_since(t0) : 60'000);
    t0 = Clock::now();
    // Page 1 was already viewed in the first part, so this measures waiting under load, not a
    // first render.
    auto v = prober.Get(page_url(1), headers);
    view.push_back(v && v->status == 200 ? ms_since(t0) : 60'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // With no samples the percentiles and maxima would have nothing to read. Each round adds one
  // sample to both vectors, so checking one covers both.
  if (!health.empty()) {
    std::printf(
        "under %d whole-Matter detections (%.0f s, %zu samples each): health p50 %.1f ms, p99 %.1f ms, max %.1f ms; "
        "cached page view p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
        kMatters, ms_since(load_start) / 1000, health.size(), percentile(health, 0.5), percentile(health, 0.99),
        *std::max_element(health.begin(), health.end()), percentile(view, 0.5), percentile(view, 0.99),
        *std::max_element(view.begin(), view.end()));
  }
  // The order matters: stop the server, wait for its thread to end, then destroy the app it was
  // built on, and delete the registry and workspace last.
  server.stop();
  serving.join();
  app.reset();
  fs::remove_all(home);
  return 0;
}
