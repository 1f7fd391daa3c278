// Requests a hostile local page or process could send, through real HTTP
// (raw sockets where a client library would refuse to send them). Each is
// answered with a refusal, and afterwards the server still answers a
// guarded health request within a second.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/pdf_fixtures.h"
#include "support/served_api.h"
#include "support/test_support.h"

namespace velloran::api {
namespace {

using testing::kToken;
using testing::raw_http;
using testing::raw_status;
using testing::Served;
namespace fs = std::filesystem;

// Writes the request out by hand so that a test controls each header. The headers argument must be
// empty or whole lines that each end in CRLF, because Content-Length follows it directly. The
// length is counted from body, so the declared size and the bytes sent agree.
std::string post(const std::string& path, const std::string& headers, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Both header constants carry their own CRLF, so they can be joined in either order and passed to
// post() as they are.
const std::string kAuth = "X-Velloran-Token: " + kToken + "\r\n";
const std::string kJson = "Content-Type: application/json\r\n";

// The check is not fatal, so a loop that calls it goes on to its later cases. Calling it straight
// after each request ties a failure to the request that was just sent.
void expect_still_answering(const Served& s) {
  const std::string health =
      raw_http(s.port, "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth + "Connection: close\r\n\r\n",
               std::chrono::milliseconds(1000));
  EXPECT_EQ(raw_status(health), 200) << "the server stopped answering";
}

// Returns what follows the blank line that ends the headers; the 4 skips its two CRLF pairs. An
// answer without a blank line gives an empty string. Without that check npos + 4 would wrap round
// to 3 and part of the head would pass for a body.
std::string body_of(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST(Hostile, BodiesThatWouldCrashOrLoopAreRefusedBeforeAnyWork) {
  Served s;
  // The brackets balance, so this is valid JSON and must be refused for its depth, not its syntax.
  // A parser that recurses would need a stack frame for each of the 100,000 levels.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Seventy arrays inside one object make 71 levels, a little past the 64 that the answer names.
  // It shows that the bound also holds inside a field and not just for extreme depths.
  const std::string deep_object = "{\"job_type\":" + std::string(70, '[') + std::string(70, ']') + "}";
  // In a raw string the escape stays as six plain characters, so the request holds no NUL byte.
  // The NUL appears once the JSON is decoded, which means the check has to look at the decoded
  // value. A C file call would stop there and see /tmp/a.
  const std::string nul_path = R"({"job_type":"redaction","source_mode":"local_folder","source_path":"/tmp/a\u0000b"})";
  const std::string control_dest = R"({"dest_dir":"/tmp/out\nx"})";
  // Each detail is looked for as part of the body, so the wording around it may change without
  // breaking the test. The what text labels a failing case.
  const struct {
    const char* what;
    std::string request;
    int status;
    const char* detail;
  } cases[] = {
      {"array nested 100,000 deep", post("/api/v1/jobs", kAuth + kJson, deep), 422, "nested more than 64"},
      {"a field nested 70 deep", post("/api/v1/jobs", kAuth + kJson, deep_object), 422, "nested more than 64"},
      {"NUL in a source path", post("/api/v1/jobs", kAuth + kJson, nul_path), 422, "control characters"},
      {"line break in a pack folder", post("/api/v1/matters/x/disclosure-pack", kAuth + kJson, control_dest), 422,
       "control characters"},
  };
  for (const auto& c : cases) {
    const std::string answer = raw_http(s.port, c.request, std::chrono::milliseconds(5000));
    EXPECT_EQ(raw_status(answer), c.status) << c.what;
    EXPECT_NE(body_of(answer).find(c.detail), std::string::npos) << c.what << ": " << body_of(answer);
    expect_still_answering(s);
  }
  // Comparing the whole body shows that none of the refused posts left a row in the list.
  EXPECT_EQ(s.client().Get("/api/v1/jobs", s.auth())->body, R"({"jobs":[],"total":0})");
}

TEST(Hostile, AChunkedBodyHasTheSameBoundAsAnyOther) {
  Served s;
  // 17 MB in 1 MB chunks: past the bound, nothing of it reaches a handler
  // (which would have answered 422 for the text that is not JSON).
  const std::string chunk(1 << 20, 'a');
  // Built without post(), which would add a Content-Length. With chunks the head does not tell the
  // size, so the server has to count while it reads.
  std::string request = "POST /api/v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth + kJson +
                        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // Chunk sizes are written in hexadecimal: 100000 is 1,048,576, the same as the 1 << 20 bytes in
  // chunk. The two must change together. Seventeen of them make 17,825,792 bytes.
  for (int i = 0; i < 17; ++i) request += "100000\r\n" + chunk + "\r\n";
  // The zero-length chunk ends the body properly, so a refusal cannot be put down to a request
  // that was cut short.
  request += "0\r\n\r\n";
  const int status = raw_status(raw_http(s.port, request, std::chrono::milliseconds(10000)));
  // The refusal may be lost to the reset of a connection whose rest was
  // never read; what matters is that it is never read whole.
  EXPECT_TRUE(status == 413 || status == 0) << status;
  expect_still_answering(s);

  // A small chunked body is still read and handled.
  const std::string small = R"({"job_type":"redaction"})";
  std::ostringstream hex;
  // The 24 bytes of small are announced as 18 in hexadecimal. Written in decimal, 24 would be read
  // as 36 bytes and the framing would no longer fit the body.
  hex << std::hex << small.size();
  const std::string ok = "POST /api/v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth + kJson +
                         "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + hex.str() + "\r\n" + small +
                         "\r\n0\r\n\r\n";
  EXPECT_EQ(raw_status(raw_http(s.port, ok)), 422);  // read, then refused for its missing fields
}

TEST(Hostile, WritesFromAnotherOriginOrNotAsJsonAreRefused) {
  Served s;
  // Browsers attach cookies by host and take no account of the port, so a page on another local
  // port could send this one along. The Origin header is what tells such a request from one made
  // by our own page.
  const std::string cookie = "Cookie: velloran_session=" + kToken + "\r\n";
  const std::string form = "job_type=redaction&source_mode=local_folder&source_path=%2Ftmp";
  // Complete and well formed, but its folder does not exist. A request that passes the origin and
  // content type checks therefore ends in 400, which differs from 403 and 415 and creates no
  // matter.
  const std::string json =
      R"({"job_type":"redaction","source_mode":"local_folder","source_path":"/nowhere","run_in_background":true})";
  // Matches the Host line that post() writes, which has no port either. The refused JSON case
  // differs from this origin in its port alone.
  const std::string own = "Origin: http://127.0.0.1\r\n";
  const struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"a form from another local port",
       post("/api/v1/jobs",
            cookie + "Origin: http://localhost:9999\r\nContent-Type: application/x-www-form-urlencoded\r\n", form),
       403},
      {"JSON from another local port", post("/api/v1/jobs", cookie + "Origin: http://127.0.0.1:9999\r\n" + kJson, json),
       403},
      {"text/plain with the token", post("/api/v1/jobs", kAuth + "Content-Type: text/plain\r\n", json), 415},
      {"a body-less write from another origin",
       post("/api/v1/jobs/x/cancel", cookie + "Origin: http://localhost:9999\r\n", ""), 403},
      {"JSON from our own page", post("/api/v1/jobs", cookie + own + kJson, json), 400},  // the folder is not there
      {"JSON from a tool without an Origin", post("/api/v1/jobs", kAuth + kJson, json), 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(raw_status(raw_http(s.port, c.request)), c.status) << c.what;
    expect_still_answering(s);
  }
  EXPECT_EQ(s.client().Get("/api/v1/jobs", s.auth())->body, R"({"jobs":[],"total":0})");
}

TEST(Hostile, UnknownMattersAreAnswered404AndLeaveNothingBehind) {
  Served s;
  const std::string unknown(32, 'a');
  // Longer than the 255 bytes that common Linux file systems allow for one name. If the id were
  // used as a folder name, the system error would differ from a plain "not found", yet the answer
  // must still be 404.
  const std::string long_id(3000, 'b');
  const std::string paths[] = {
      "/api/v1/jobs/" + unknown + "/documents",
      "/api/v1/jobs/" + unknown + "/redaction-summary",
      "/api/v1/jobs/" + unknown + "/outputs",
      "/api/v1/jobs/" + unknown + "/export-status",
      "/api/v1/documents/" + unknown + "/pages?job_id=" + unknown,
      "/api/v1/documents/" + unknown + "/pages/1?job_id=" + unknown,
      "/api/v1/matters/" + unknown + "/disclosure-pack/preview",
      "/api/v1/jobs/" + long_id + "/documents",
      "/api/v1/jobs/" + long_id + "/outputs",
  };
  // Asking again shows that the first miss left nothing behind that would make a later lookup
  // succeed or fail differently.
  for (int round = 0; round < 3; ++round) {
    for (const std::string& path : paths) {
      const std::string answer = s.raw_get(path, "Host: 127.0.0.1\r\n" + kAuth);
      EXPECT_EQ(raw_status(answer), 404) << path.substr(0, 80);
      // Error text taken from a file system exception would carry the full path, so the answer is
      // searched for the home folder.
      EXPECT_EQ(answer.find(s.home.path().string()), std::string::npos) << "an absolute path in " << answer;
    }
  }
  std::error_code ec;
  // With an error code, is_empty returns false instead of throwing. A workspace folder that does
  // not exist would therefore fail this check too; the test counts on an existing, empty one.
  EXPECT_TRUE(std::filesystem::is_empty(s.home.path() / "workspace", ec)) << "a workspace was made";
  expect_still_answering(s);
}

TEST(Hostile, ADetectionPolicyIsCheckedWholeWhenTheMatterIsCreated) {
  Served s;
  const fs::path folder = s.home.path() / "case";
  // The folder holds a readable PDF, so the policy is the one thing left to refuse in the cases
  // below.
  fixtures::write_simple_pdf(folder / "a.pdf", 1);
  // Each pair is a policy and the key its refusal must name. The cases cover a value below the
  // range, values above it, a number given as a string and an unknown key.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"render_dpi":-5})", "render_dpi"},
      {R"({"render_dpi":100000})", "render_dpi"},
      {R"({"render_dpi":"300"})", "render_dpi"},
      {R"({"signature_threshold":7})", "signature_threshold"},
      {R"({"bogus":1})", "bogus"},
  };
  for (const auto& [policy, named] : cases) {
    // The policy is spliced in as text so that its types reach the server as written: "300" stays
    // a string.
    const std::string body = R"({"job_type":"redaction","source_mode":"local_folder","source_path":")" +
                             folder.string() + R"(","run_in_background":true,"detection_policy":)" + policy + "}";
    const std::string answer = raw_http(s.port, post("/api/v1/jobs", kAuth + kJson, body));
    EXPECT_EQ(raw_status(answer), 422) << policy;
    const Json detail = Json::parse(body_of(answer))["detail"];
    // The location stops at the policy as a whole, so the offending key has to be found in the
    // message.
    EXPECT_EQ(detail[0]["loc"], Json::array({"body", "detection_policy"})) << policy;
    EXPECT_NE(detail[0]["msg"].get<std::string>().find(named), std::string::npos) << detail.dump();
  }
  EXPECT_EQ(s.client().Get("/api/v1/jobs", s.auth())->body, R"({"jobs":[],"total":0})");
  // A sound one is taken.
  const std::string good = R"({"job_type":"redaction","source_mode":"local_folder","source_path":")" + folder.string() +
                           R"(","run_in_background":true,"detection_policy":{"render_dpi":150}})";
  const std::string made = raw_http(s.port, post("/api/v1/jobs", kAuth + kJson, good));
  ASSERT_EQ(raw_status(made), 200);
  const std::string job_id = Json::parse(body_of(made))["job_id"];
  // The import runs on after the answer; it ends before the server does.
  EXPECT_TRUE(testing::eventually(
      [&] { return Json::parse(s.client().Get("/api/v1/jobs/" + job_id, s.auth())->body)["status"] != "indexing"; }));
}

// A connection that has sent the start of a request and then goes quiet.
class QuietConnection {
 public:
  // Connects to the loopback address and sends the text once; nothing is ever read back. A failed
  // connect is not reported, and the object then just holds its descriptor.
  QuietConnection(int port, const std::string& start) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error
    // return. Without it SIGPIPE could end the whole test process.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ::send(fd_, start.data(), start.size(), MSG_NOSIGNAL);
    }
  }
  // Nothing else closes the socket, so the connection stays quiet for as long as the object lives.
  ~QuietConnection() { ::close(fd_); }
  // A copy would close the same descriptor twice, and by the second time the number might belong
  // to another socket. This is why the test keeps these objects behind unique_ptr.
  QuietConnection(const QuietConnection&) = delete;
  QuietConnection& operator=(const QuietConnection&) = delete;

 private:
  int fd_;
};

TEST(Hostile, APdfWhosePageTreeLiesOrLoopsNeitherHangsCreationNorCostsAPageRowPerClaim) {
  Served s;
  const std::filesystem::path folder = s.home.path() / "case";
  // The position in the object list must match the references: the catalog is 1, the page tree 2,
  // this page 3 and its content 4.
  const std::string page = "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/Contents 4 0 R>>";
  const std::string content = "<</Length 0>>stream\n\nendstream";
  // The count claims 2,147,483,647 pages, the largest signed 32-bit value, over a tree with one
  // child. Trusting it would mean that many page rows.
  fixtures::write_raw_pdf(
      folder / "claims-two-billion.pdf",
      {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 2147483647>>", page, content});
  // The tree lists the real page and then itself. A walk that follows children without noting
  // where it has been would never finish.
  fixtures::write_raw_pdf(folder / "loops.pdf", {"<</Type/Catalog/Pages 2 0 R>>",
                                                 "<</Type/Pages/Kids[3 0 R 2 0 R]/Count 2147483647>>", page, content});
  fixtures::write_simple_pdf(folder / "letter.pdf", 2, "An ordinary letter.");
  auto [status, created] = s.call("POST", "/jobs",
                                  Json{{"job_type", "redaction"},
                                       {"source_mode", "local_folder"},
                                       {"source_path", folder.string()},
                                       {"run_in_background", true}});
  ASSERT_EQ(status, 200) << created.dump();
  const std::string id = created["job_id"];
  const Json job = s.wait_while(id, "indexing");
  EXPECT_EQ(job["status"], "created") << job.dump();
  EXPECT_EQ(job["page_count"], 3);  // the real page of the first, the letter's two
  const Json documents = s.ok("GET", "/jobs/" + id + "/documents")["documents"];
  // Keying by filename makes the comparison independent of list order. Exact equality also shows
  // that loops.pdf did not become a document.
  std::map<std::string, int64_t> pages;
  for (const Json& d : documents) pages[d["filename"]] = d["page_count"].get<int64_t>();
  EXPECT_EQ(pages, (std::map<std::string, int64_t>{{"claims-two-billion.pdf", 1}, {"letter.pdf", 2}}));
  const std::string excluded = job["excluded_files_json"].dump();
  EXPECT_NE(excluded.find("loops.pdf"), std::string::npos) << excluded;
  expect_still_answering(s);
}

TEST(Hostile, APageThatCannotBeDrawnIsAnsweredInASentenceNotAsAFault) {
  // Both files have to get through import, so that the trouble first shows when page 1 is drawn.
  // In vast.pdf the user unit scales 595 by 842 points to 44,625,000 by 63,150,000, which is as
  // many pixels even at 72 dpi.
  const struct {
    const char* file;
    std::vector<std::string> objects;
  } cases[] = {
      // An honest count over a tree that lists itself before its page.
      {"cycle.pdf",
       {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[2 0 R 3 0 R]/Count 1>>",
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]>>"}},
      // A page whose user unit makes it too large to draw at any resolution.
      {"vast.pdf",
       {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[3 0 R]/Count 1>>",
        "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]/UserUnit 75000/Contents 4 0 R>>",
        "<</Length 0>>stream\n\nendstream"}},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps the folder to one file, so documents[0] below is the file
    // under test.
    Served s;
    const std::filesystem::path folder = s.home.path() / "case";
    fixtures::write_raw_pdf(folder / c.file, c.objects);
    // Background running is not asked for and no wait follows, so the import must be finished when
    // this call returns.
    auto [status, created] =
        s.call("POST", "/jobs",
               Json{{"job_type", "redaction"}, {"source_mode", "local_folder"}, {"source_path", folder.string()}});
    ASSERT_EQ(status, 200) << created.dump();
    const std::string id = created["job_id"];
    const Json documents = s.ok("GET", "/jobs/" + id + "/documents")["documents"];
    ASSERT_EQ(documents.size(), 1u) << c.file;
    auto [view_status, view] =
        s.call("GET", "/documents/" + documents[0]["document_id"].get<std::string>() + "/pages/1?job_id=" + id);
    // A 409 puts the cause in the state of the file instead of reporting a server error. The
    // reason is a fixed word for programs, the message a sentence for people.
    EXPECT_EQ(view_status, 409) << view.dump();
    EXPECT_EQ(view["detail"]["reason"], "page_unreadable");
    EXPECT_EQ(view["detail"]["message"],
              "Page 1 of " + std::string(c.file) +
                  " cannot be drawn: the file is damaged or built in a way this reader refuses. Open it in another "
                  "reader to check it, or exclude the document from this disclosure.");
    // Detection meets the same page and ends.
    auto [detect_status, detected] = s.call("POST", "/jobs/" + id + "/start-detection", Json::object());
    EXPECT_EQ(detect_status, 200) << detected.dump();
    // The final state is left open; what counts is that the run does not stay in "detecting".
    EXPECT_NE(s.wait_while(id, "detecting")["status"], "detecting");
    expect_still_answering(s);
  }
}

// Sockets this process may open: the client ends and the server's both
// count against it. Raised to the hard limit, as the application does.
size_t open_files_allowed() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // A process may raise its soft limit as far as the hard one without privileges. The limit is
  // read again afterwards, so a raise that failed returns the value really in force.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<size_t>(limit.rlim_cur);
}

TEST(Hostile, ClientsThatTrickleOrIdleDoNotKeepOthersOut) {
  Served s;
  // 600 that stop inside their heads and 300 idle after an answer, as a
  // flooding local process would; fewer only where the machine allows fewer
  // open files (each costs two here).
  const size_t allowed = open_files_allowed();
  // With 1,024 files allowed this gives 256 slow and 128 idle connections. At two descriptors each
  // they take 768 and leave a quarter for everything else. From 2,400 upwards the full 600 and 300
  // are used.
  const size_t slow = std::min<size_t>(600, allowed / 4);
  const size_t idle = std::min<size_t>(300, allowed / 8);
  // Declared after the server, so the connections are closed before it shuts down. Until then the
  // vector keeps them all open.
  std::vector<std::unique_ptr<QuietConnection>> quiet;
  for (size_t i = 0; i < slow; ++i) {
    // Half stop inside the headers, half after a request line only.
    quiet.push_back(std::make_unique<QuietConnection>(
        s.port, i % 2 ? "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n" : "GET /api/v1/health HTTP/1.1\r\n"));
    // Checking at every hundredth connection shows roughly how many it took if the server stops
    // answering.
    if (i % 100 == 0) expect_still_answering(s);
  }
  // These requests are complete and do not ask for a close. HTTP/1.1 keeps such a connection open
  // by default, so each one sits idle after its answer.
  for (size_t i = 0; i < idle; ++i) {
    quiet.push_back(std::make_unique<QuietConnection>(
        s.port, "GET /api/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth + "\r\n"));
    if (i % 100 == 0) expect_still_answering(s);
  }
  for (int i = 0; i < 5; ++i) expect_still_answering(s);
}

}  // namespace
}  // namespace velloran::api
