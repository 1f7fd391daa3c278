#include "telemetry/error_reporting.h"

#include <curl/curl.h>
#include <sys/utsname.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/clock.h"
#include "common/errors.h"
#include "common/log.h"
#include "common/random.h"
#include "common/regex.h"
#include "common/version.h"
#include "db/sqlite.h"

namespace velloran::telemetry {

namespace {

constexpr size_t kQueueLimit = 32;
constexpr long kSendTimeoutSeconds = 5;

// The primary result codes by number, as SQLite names them.
const char* const kSqliteNames[] = {
    "SQLITE_OK",       "SQLITE_ERROR",      "SQLITE_INTERNAL", "SQLITE_PERM",      "SQLITE_ABORT",  "SQLITE_BUSY",
    "SQLITE_LOCKED",   "SQLITE_NOMEM",      "SQLITE_READONLY", "SQLITE_INTERRUPT", "SQLITE_IOERR",  "SQLITE_CORRUPT",
    "SQLITE_NOTFOUND", "SQLITE_FULL",       "SQLITE_CANTOPEN", "SQLITE_PROTOCOL",  "SQLITE_EMPTY",  "SQLITE_SCHEMA",
    "SQLITE_TOOBIG",   "SQLITE_CONSTRAINT", "SQLITE_MISMATCH", "SQLITE_MISUSE",    "SQLITE_NOLFS",  "SQLITE_AUTH",
    "SQLITE_FORMAT",   "SQLITE_RANGE",      "SQLITE_NOTADB",   "SQLITE_NOTICE",    "SQLITE_WARNING"};

// A path's last piece; "[path]" when it ends in a separator. Non-text passes.
Json reduced_path(const Json& value) {
  if (!value.is_string()) return value;
  const std::string text = value.get<std::string>();
  const size_t cut = text.find_last_of("/\\");
  const std::string last = cut == std::string::npos ? text : text.substr(cut + 1);
  return last.empty() ? Json("[path]") : Json(last);
}

void copy_keys(const Json& from, Json& to, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (from.contains(k)) to[k] = from[k];
  }
}

Json scrubbed_value(const Json& v) {
  Json out = Json::object();
  copy_keys(v, out, {"type", "module"});
  out["value"] = "";
  if (v.contains("mechanism") && v["mechanism"].is_object()) {
    const Json& m = v["mechanism"];
    Json mech = Json::object();
    copy_keys(m, mech, {"type", "handled", "synthetic", "source", "exception_id", "parent_id", "is_exception_group"});
    if (m.contains("meta") && m["meta"].is_object() && m["meta"].contains("errno") && m["meta"]["errno"].is_object() &&
        m["meta"]["errno"].contains("number") && m["meta"]["errno"]["number"].is_number_integer()) {
      mech["meta"] = Json{{"errno", {{"number", m["meta"]["errno"]["number"]}}}};
    }
    out["mechanism"] = mech;
  }
  if (v.contains("stacktrace") && v["stacktrace"].is_object() && v["stacktrace"].contains("frames") &&
      v["stacktrace"]["frames"].is_array()) {
    Json frames = Json::array();
    for (const Json& f : v["stacktrace"]["frames"]) {
      if (!f.is_object()) continue;
      Json frame = Json::object();
      copy_keys(f, frame, {"function", "module", "lineno", "colno", "in_app"});
      for (const char* k : {"filename", "abs_path"}) {
        if (f.contains(k)) frame[k] = reduced_path(f[k]);
      }
      frames.push_back(frame);
    }
    out["stacktrace"] = Json{{"frames", frames}};
  }
  return out;
}

std::string os_version() {
  utsname u{};
  return ::uname(&u) == 0 ? std::string(u.release) : "";
}

bool send_with_curl(const std::string& url, const std::string& auth, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (!curl) return false;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("X-Sentry-Auth: " + auth).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kSendTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 3L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // The answer is not read; it must not reach standard output either.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK && status >= 200 && status < 300;
}

// One started client: its settings, its queue and the thread that empties it.
struct Client {
  ReportingEndpoint endpoint;
  std::string release;
  std::string device_id;
  ReportTransport transport;
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::string> queue;
  bool sending = false;
  bool stopped = false;

  void run() {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      changed.wait(lock, [this] { return stopped || !queue.empty(); });
      if (queue.empty()) return;  // stopped with nothing left
      std::string body = std::move(queue.front());
      queue.pop_front();
      sending = true;
      lock.unlock();
      const std::string auth = "Sentry sentry_version=7, sentry_client=velloran/" + std::string(kPackageVersion) +
                               ", sentry_key=" + endpoint.public_key;
      bool sent = false;
      try {
        sent = transport(endpoint.store_url, auth, body);
      } catch (const std::exception&) {
        sent = false;
      }
      if (!sent) log::warning("error_reporting.not_sent");
      lock.lock();
      sending = false;
      changed.notify_all();
    }
  }
};

std::mutex g_mu;
std::shared_ptr<Client> g_client;
ReportTransport g_test_transport;

Json event_for(const std::string& type, const Client& c) {
  Json event{{"event_id", new_id()},
             {"timestamp", format_utc_seconds_z(now_epoch_seconds())},
             {"platform", "native"},
             {"level", "error"},
             {"release", c.release},
             {"environment", "production"},
             {"sdk", {{"name", "velloran.reporter"}, {"version", std::string(kPackageVersion)}}},
             {"logger", "velloran"}};
  event["exception"] = Json{
      {"values",
       Json::array({Json{{"type", type}, {"value", ""}, {"mechanism", {{"type", "generic"}, {"handled", true}}}}})}};
  event["contexts"] = Json{{"os", {{"name", "Linux"}, {"version", os_version()}}},
                           {"runtime", {{"name", "velloran"}, {"version", release_version()}}}};
  if (!c.device_id.empty()) event["tags"] = Json{{"device", c.device_id}};
  return event;
}

bool enqueue(const Json& event, std::exception_ptr hint) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    c = g_client;
  }
  if (!c) return false;
  const std::optional<Json> clean = before_send(event, hint);
  if (!clean) return false;
  std::lock_guard<std::mutex> lock(c->mu);
  if (c->stopped) return false;
  if (c->queue.size() >= kQueueLimit) {
    log::warning("error_reporting.queue_full");
    return false;
  }
  c->queue.push_back(clean->dump());
  c->changed.notify_all();
  return true;
}

}  // namespace

std::optional<ReportingEndpoint> ReportingEndpoint::parse(std::string_view dsn) {
  // scheme://key[:secret]@host[:port][/path]/project
  static const Regex shape(R"(^(https?)://([^:@/\s]+)(?::[^@/\s]*)?@([^/\s]+)((?:/[^/\s]+)*)/([^/\s?#]+)/?\z)");
  const std::vector<RegexMatch> found = shape.find_all(dsn);
  if (found.empty()) return std::nullopt;
  auto group = [&](size_t i) {
    const auto [from, to] = found.front().groups.at(i);
    return from == std::string_view::npos ? std::string() : std::string(dsn.substr(from, to - from));
  };
  ReportingEndpoint e;
  e.public_key = group(1);
  e.store_url = group(0) + "://" + group(2) + group(3) + "/api/" + group(4) + "/store/";
  return e;
}

std::optional<std::string> sqlite_error_name(std::exception_ptr error) {
  std::set<const void*> seen;
  while (error) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      if (!seen.insert(&e).second) return std::nullopt;
      if (const auto* db_error = dynamic_cast<const db::DatabaseError*>(&e)) {
        const int primary = db_error->code() & 0xFF;
        if (primary > 0 && primary < static_cast<int>(std::size(kSqliteNames)))
          return std::string(kSqliteNames[primary]);
      }
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) next = nested->nested_ptr();
    } catch (...) {
      return std::nullopt;
    }
    error = next;
  }
  return std::nullopt;
}

std::optional<Json> before_send(const Json& event, std::exception_ptr hint) {
  if (!event.is_object()) return std::nullopt;
  Json out = Json::object();
  copy_keys(event, out,
            {"event_id", "timestamp", "platform", "level", "release", "environment", "sdk", "logger", "modules"});
  if (event.contains("exception") && event["exception"].is_object() && event["exception"].contains("values") &&
      event["exception"]["values"].is_array()) {
    Json values = Json::array();
    for (const Json& v : event["exception"]["values"]) {
      if (v.is_object()) values.push_back(scrubbed_value(v));
    }
    out["exception"] = Json{{"values", values}};
  }
  if (event.contains("transaction") && event["transaction"].is_string() && event.contains("transaction_info") &&
      event["transaction_info"].is_object() && event["transaction_info"].value("source", Json()) == "route") {
    out["transaction"] = event["transaction"];
    out["transaction_info"] = Json{{"source", "route"}};
  }
  if (event.contains("contexts") && event["contexts"].is_object()) {
    Json contexts = Json::object();
    copy_keys(event["contexts"], contexts, {"os", "runtime"});
    out["contexts"] = contexts;
  }
  Json tags = Json::object();
  if (event.contains("tags") && event["tags"].is_object() && event["tags"].contains("device")) {
    tags["device"] = event["tags"]["device"];
  }
  if (const std::optional<std::string> sqlite = sqlite_error_name(hint)) tags["sqlite_error"] = *sqlite;
  if (!tags.empty()) out["tags"] = tags;
  return out;
}

bool init(const std::string& dsn, bool enabled, const std::string& release, const std::string& device_id) {
  if (!enabled || dsn.empty()) return false;
  const std::optional<ReportingEndpoint> endpoint = ReportingEndpoint::parse(dsn);
  if (!endpoint) {
    log::warning("error_reporting.endpoint_unreadable");
    return false;
  }
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!curl_ready) {
    log::warning("error_reporting.client_missing");
    return false;
  }
  auto client = std::make_shared<Client>();
  client->endpoint = *endpoint;
  client->release = release;
  client->device_id = device_id;
  std::shared_ptr<Client> old;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    client->transport = g_test_transport ? g_test_transport : send_with_curl;
    old = std::exchange(g_client, client);
  }
  if (old) {
    std::lock_guard<std::mutex> lock(old->mu);
    old->stopped = true;
    old->changed.notify_all();
  }
  // The thread owns its client; it ends when the client is stopped and empty.
  std::thread([client] { client->run(); }).detach();
  log::info("error_reporting.initialised", {{"release", release}});
  return true;
}

bool report_handled(std::exception_ptr error) noexcept {
  try {
    if (!error) return false;
    std::string type = "Error";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      type = exception_type_name(e);
    } catch (...) {
    }
    std::shared_ptr<Client> c;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      c = g_client;
    }
    return c && enqueue(event_for(type, *c), error);
  } catch (...) {
    return false;
  }
}

bool report_handled_kind(const std::string& kind) noexcept {
  try {
    std::shared_ptr<Client> c;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      c = g_client;
    }
    return c && enqueue(event_for(kind, *c), nullptr);
  } catch (...) {
    return false;
  }
}

void shutdown_reporting(std::chrono::milliseconds wait) noexcept {
  try {
    std::shared_ptr<Client> c;
    {
      std::lock_guard<std::mutex> lock(g_mu);
      c = std::exchange(g_client, nullptr);
    }
    if (!c) return;
    std::unique_lock<std::mutex> lock(c->mu);
    c->changed.wait_for(lock, wait, [&c] { return c->queue.empty() && !c->sending; });
    c->stopped = true;
    c->queue.clear();
    c->changed.notify_all();
  } catch (...) {
  }
}

void set_report_transport_for_testing(ReportTransport transport) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_test_transport = std::move(transport);
}

}  // namespace velloran::telemetry
