// The desktop entry as a real process: headless start-up, the port check,
// the crash log, deprecated names, start-up handoffs, and the pack verifier.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "common/json.h"
#include "fixtures/pdf_fixtures.h"
#include "support/test_support.h"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;

// At 43 characters this is above the 32 the program demands. A shorter one would be replaced by a
// random token, and the requests that carry it would get 403.
const std::string kToken = "entry-test-token-0123456789abcdefghijklmnop";

class Entry : public ::testing::Test {
 protected:
  // Children inherit this environment: the data locations stay at their
  // defaults under the temporary home unless a test says otherwise.
  void SetUp() override {
    // The variables are removed from the test process itself because children inherit from it.
    // With both display variables gone no window can open, even when the tests run on a desktop,
    // and the KVX names are cleared because the program still obeys them.
    for (const char* name : {"VELLORAN_DB_PATH", "VELLORAN_WORKSPACE_ROOT", "KVX_DB_PATH", "KVX_WORKSPACE_ROOT",
                             "DISPLAY", "WAYLAND_DISPLAY"}) {
      ::unsetenv(name);
    }
  }
  // The order matters: the short token test overwrites the second entry by its index.
  std::vector<std::string> env() const { return {"HOME=" + home.path().string(), "VELLORAN_LAUNCH_TOKEN=" + kToken}; }
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, std::vector<std::string> env,
                                      const std::string& program = "velloran") {
    // The program's full path goes in front as the first argument. A test that runs a binary from
    // elsewhere has to build ChildProcess itself.
    args.insert(args.begin(), std::string(VELLORAN_BINARY_DIR) + "/" + program);
    return std::make_unique<ChildProcess>(args, env, out.path());
  }
  // Tests wait for this line before their first request, since a connection made earlier could be
  // refused.
  static std::string ready_line(int port) {
    return "API server ready at http://127.0.0.1:" + std::to_string(port) + "/api/v1/health";
  }
  // The result is empty when no answer came, so a caller should check it before reading the status
  // unless the server is known to be up.
  static httplib::Result get(int port, const std::string& path) {
    httplib::Client c("127.0.0.1", port);
    return c.Get(path, {{"X-Velloran-Token", kToken}});
  }

  testing::TempDir home;
  testing::TempDir out;
};

TEST_F(Entry, HeadlessStartServesAndStopsOnInterrupt) {
  int port = testing::free_port();
  auto p = start({"--no-window", "--port", std::to_string(port)}, env());
  // The ready line is checked straight afterwards without another wait, so it has to be printed
  // before this message.
  ASSERT_TRUE(p->wait_for_stdout("Running in headless mode. Press Ctrl+C to stop.", 20s)) << p->err();
  EXPECT_NE(p->out().find(ready_line(port) + "\n"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(home.path() / ".velloran" / "workspace"));

  auto health = get(port, "/api/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // The OCR probe runs in the background from start-up; the health route
  // reports what it found, without waiting for it.
  std::string state;
  // The outcome of the wait is not used. The last state seen is compared afterwards, so a failure
  // shows what the probe reported.
  testing::eventually([&] {
    state = Json::parse(get(port, "/api/v1/health")->body)["ocr"]["state"];
    return state == "ok";
  });
  EXPECT_EQ(state, "ok");
  // This client sends no token, and even the health route must turn it away.
  httplib::Client bare("127.0.0.1", port);
  EXPECT_EQ(bare.Get("/api/v1/health")->status, 403);
  // The terminal is given the address that signs a browser in, and it works.
  const std::string prefix = "Open Velloran in a browser on this computer: http://127.0.0.1:" + std::to_string(port);
  const size_t at = p->out().find(prefix);
  ASSERT_NE(at, std::string::npos) << p->out();
  // The search starts at the announcement, so an earlier mention of the route could not be picked
  // up. The address is then cut at the end of its line, and only the path is kept because the
  // client already has the host and port.
  const size_t path = p->out().find("/api/v1/session/start?launch=", at);
  const std::string session = p->out().substr(path, p->out().find('\n', path) - path);
  // The client without a token is used again, so the address alone must be enough to sign in. It
  // does not follow redirects by default, which leaves the 303 and its cookie visible.
  auto signed_in = bare.Get(session.c_str());
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->status, 303);
  EXPECT_NE(signed_in->get_header_value("Set-Cookie").find("velloran_session="), std::string::npos);

  // What the process makes is its operator's alone.
  ASSERT_EQ(get(port, "/api/v1/jobs")->status, 200);  // the registry is opened
  // The mask covers every group and other bit. A mode of 0755 would leave 0055 and fail, while
  // 0700 leaves nothing.
  const auto others = fs::perms::group_all | fs::perms::others_all;
  for (const fs::path& made : {home.path() / ".velloran" / "workspace", home.path() / ".velloran" / "registry.db"}) {
    ASSERT_TRUE(fs::exists(made)) << made;
    EXPECT_EQ(fs::status(made).permissions() & others, fs::perms::none) << made;
  }

  // SIGINT is what Ctrl+C sends, and it must lead to an orderly end with exit code 0.
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10s), 0);
  EXPECT_NE(p->out().find("\nShutting down.\n"), std::string::npos);
}

// Where no window can be opened — no display, or a program without its
// window module beside it — the interface opens in the default browser
// (here a stand-in opener that records what it was given) and the server
// runs until interrupted.
TEST_F(Entry, WithoutAWindowTheInterfaceOpensInTheBrowser) {
  testing::TempDir bin;
  const fs::path opened = out.path() / "opened.txt";
  // Each argument is written on a line of its own and appended, so a second opening or an extra
  // argument would show up in the exact comparison below.
  testing::write_file(bin.path() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\n");
  // The script needs the execute bit before it can be run as a command.
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  // The program alone in a folder: its module is not beside it.
  fs::copy_file(std::string(VELLORAN_BINARY_DIR) + "/velloran", bin.path() / "velloran");
  const std::string path = "PATH=" + bin.path().string() + ":" + std::getenv("PATH");
  struct Case {
    std::string program;
    std::string logged;
  };
  // The first program runs from the build folder and fails for want of a display. The second is
  // the lone copy, which has no module to load. Both must end in the browser, but each logs its
  // own reason.
  const Case cases[] = {{std::string(VELLORAN_BINARY_DIR) + "/velloran", "desktop.window_unavailable"},
                        {(bin.path() / "velloran").string(), "desktop.window_module_missing"}};
  for (const Case& c : cases) {
    // A record left by the previous case would satisfy the wait below before this process had
    // opened anything.
    fs::remove(opened);
    int port = testing::free_port();
    std::vector<std::string> e = env();
    e.push_back(path);
    // Built directly because start() would put the build folder in front of the program, and the
    // second case runs from elsewhere.
    ChildProcess p({c.program, "--port", std::to_string(port)}, e, out.path());
    ASSERT_TRUE(p.wait_for_stdout(ready_line(port), 20s)) << p.err();
    // The file exists as soon as the shell opens it, before its line is written.
    ASSERT_TRUE(testing::eventually(
        [&] {
          const std::string text = fs::exists(opened) ? testing::read_file(opened) : std::string();
          return !text.empty() && text.back() == '\n';
        },
        20s))
        << p.err();
    EXPECT_NE(p.err().find("Falling back to browser mode."), std::string::npos) << p.err();
    EXPECT_NE(p.err().find(c.logged), std::string::npos) << p.err();
    // The opener must have received one argument, once. The token is part of the address because a
    // browser opened this way cannot send the token header.
    EXPECT_EQ(testing::read_file(opened),
              "http://127.0.0.1:" + std::to_string(port) + "/api/v1/session/start?launch=" + kToken + "\n");
    EXPECT_EQ(get(port, "/api/v1/health")->status, 200);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(10s), 0) << p.err();
  }
}

TEST_F(Entry, ASecondStartOnATakenPortRefusesAndNeverServes) {
  int port = testing::free_port();
  auto first = start({"--no-window", "--port", std::to_string(port)}, env());
  ASSERT_TRUE(first->wait_for_stdout(ready_line(port), 20s)) << first->err();

  const std::string refusal = "ERROR: 127.0.0.1:" + std::to_string(port) +
                              " is already in use; another Velloran instance or app may be running. "
                              "Quit it and reopen.\n";
  // The three modes are headless, development and the plain start with a window. The port check
  // has to come before any of them serves, so all three give the same refusal and exit code 1.
  for (std::vector<std::string> mode :
       {std::vector<std::string>{"--no-window"}, std::vector<std::string>{"--dev"}, std::vector<std::string>{}}) {
    mode.push_back("--port");
    mode.push_back(std::to_string(port));
    auto second = start(mode, env());
    // For the plain start the list holds only the port option, so a failure there is labelled
    // --port.
    EXPECT_EQ(second->wait(10s), 1) << mode[0];
    EXPECT_NE(second->err().find(refusal), std::string::npos) << second->err();
    EXPECT_EQ(second->out().find("API server ready"), std::string::npos);
  }
  // The first is untouched.
  EXPECT_EQ(get(port, "/api/v1/health")->status, 200);
}

TEST_F(Entry, AServerThatCannotBindWritesTheCrashLogAndExitsOne) {
  // A socket bound but not listening: the port check finds nobody answering,
  // and the server then cannot bind.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so the system picks a free one. getsockname then reads it back, and
  // ntohs turns it into host byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // There is no call to listen, so connections are refused although the address is taken.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  auto p = start({"--no-window", "--port", std::to_string(port)}, env());
  // The limit is longer than for the other exits because the program first waits out its own
  // start-up timeout. The socket stays open until then, or the port would become free.
  EXPECT_EQ(p->wait(30s), 1);
  ::close(fd);
  EXPECT_NE(p->err().find("ERROR: API server failed to start within timeout.\n"), std::string::npos) << p->err();
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator(home.path() / ".velloran")) {
    // rfind with position 0 looks only at the start of the name, so this is a prefix test.
    if (e.path().filename().string().rfind("api-start-error-", 0) == 0) logs.push_back(e.path());
  }
  // One failed start leaves exactly one log, and its text begins with the kind of error and the
  // address that could not be bound.
  ASSERT_EQ(logs.size(), 1u);
  std::string text = testing::read_file(logs[0]);
  EXPECT_EQ(text.rfind("velloran::Error: cannot bind 127.0.0.1:" + std::to_string(port), 0), 0u) << text;
}

TEST_F(Entry, DeprecatedNamesWarn) {
  // The old command name still works. Asking for help makes it exit without starting a server.
  auto alias = start({"--help"}, env(), "kvx");
  EXPECT_EQ(alias->wait(10s), 0);
  // The warning must be the very first thing on the error stream.
  EXPECT_EQ(alias->err().rfind("WARNING: The 'kvx*' commands are deprecated and will be removed in the next "
                               "release. Use 'velloran*' instead.\n",
                               0),
            0u)
      << alias->err();
  EXPECT_NE(alias->out().find("Velloran Desktop"), std::string::npos);

  int port = testing::free_port();
  fs::path ws = home.path() / "old-ws";
  // Only the old variable is given, as SetUp has removed the new one. It must be obeyed as well as
  // warned about: its folder is created and the default workspace is not.
  auto env_alias =
      start({"--no-window", "--port", std::to_string(port)},
            {"HOME=" + home.path().string(), "VELLORAN_LAUNCH_TOKEN=" + kToken, "KVX_WORKSPACE_ROOT=" + ws.string()});
  ASSERT_TRUE(env_alias->wait_for_stdout(ready_line(port), 20s)) << env_alias->err();
  EXPECT_NE(env_alias->err().find("WARNING: KVX_WORKSPACE_ROOT is deprecated; use VELLORAN_WORKSPACE_ROOT instead.\n"),
            std::string::npos);
  EXPECT_TRUE(fs::is_directory(ws));
  EXPECT_FALSE(fs::exists(home.path() / ".velloran" / "workspace"));
}

// The verifier runs as a sub-command and under its own name, starts nothing
// and writes nothing in the user's data folder.
TEST_F(Entry, TheVerifierAnswersAsASubCommandAndUnderItsOwnName) {
  // The exit codes tell the three outcomes of this test apart: 0 for help, 1 for a pack that was
  // read and refused, and 2 for a file that does not exist.
  auto help = start({"verify", "--help"}, env());
  EXPECT_EQ(help->wait(10s), 0);
  EXPECT_EQ(help->out().rfind("usage: velloran verify PACK.zip [--json]", 0), 0u) << help->out();

  // The file sits in the home folder itself and not under .velloran, so the last check still shows
  // whether the verifier created that folder.
  testing::write_file(home.path() / "not-a-pack.zip", "these bytes are not a zip");
  auto refused = start({(home.path() / "not-a-pack.zip").string()}, env(), "velloran-verify");
  EXPECT_EQ(refused->wait(10s), 1);
  EXPECT_NE(refused->out().find("(the pack): It cannot be read as a zip"), std::string::npos) << refused->out();
  EXPECT_NE(refused->out().find("The pack does NOT verify: 1 problem found."), std::string::npos);

  auto missing = start({"verify", (home.path() / "none.zip").string()}, env());
  EXPECT_EQ(missing->wait(10s), 2);
  EXPECT_NE(missing->err().find("no such file"), std::string::npos) << missing->err();
  EXPECT_FALSE(fs::exists(home.path() / ".velloran"));
}

TEST_F(Entry, StartUpHandoffsFromTheUrlArgumentAndTheOption) {
  int port = testing::free_port();
  // The bundle value is decoded as a query string: %2F becomes a slash and + becomes a space, so
  // %2Ftmp%2FMy+Bundle.zip arrives as /tmp/My Bundle.zip.
  auto by_url = start(
      {"--no-window", "velloran://open-matter?bundle=%2Ftmp%2FMy+Bundle.zip", "--port", std::to_string(port)}, env());
  ASSERT_TRUE(by_url->wait_for_stdout(ready_line(port), 20s)) << by_url->err();
  EXPECT_EQ(Json::parse(get(port, "/api/v1/startup-handoff")->body)["bundle_path"], "/tmp/My Bundle.zip");
  // The handoff is given out once. The first read takes it and the second gets null, so an extra
  // request before the check above would make it fail.
  EXPECT_EQ(get(port, "/api/v1/startup-handoff")->body, R"({"bundle_path":null})");
  by_url.reset();

  int port2 = testing::free_port();
  // No shell is involved, so the program itself has to expand the tilde, using the HOME it was
  // given. The test never writes the bundle, so the path is handed on without the file having to
  // exist.
  auto by_option =
      start({"--no-window", "--port", std::to_string(port2), "--ingest-handoff-bundle", "~/in/b.zip"}, env());
  ASSERT_TRUE(by_option->wait_for_stdout(ready_line(port2), 20s)) << by_option->err();
  EXPECT_EQ(Json::parse(get(port2, "/api/v1/startup-handoff")->body)["bundle_path"],
            (home.path() / "in" / "b.zip").string());
}

TEST_F(Entry, AShortSuppliedTokenIsReplacedByARandomOne) {
  int port = testing::free_port();
  std::vector<std::string> e = env();
  // One character below the minimum of 32, the longest token that is still refused.
  e[1] = "VELLORAN_LAUNCH_TOKEN=" + std::string(31, 'x');
  auto p = start({"--no-window", "--port", std::to_string(port)}, e);
  ASSERT_TRUE(p->wait_for_stdout(ready_line(port), 20s)) << p->err();
  EXPECT_NE(p->err().find("VELLORAN_LAUNCH_TOKEN is shorter than 32 characters; ignored, and a random token "
                          "used instead.\n"),
            std::string::npos);
  httplib::Client c("127.0.0.1", port);
  // The server must not accept the short token it was started with. get() is no use here, as it
  // sends the usual one.
  EXPECT_EQ(c.Get("/api/v1/health", {{"X-Velloran-Token", std::string(31, 'x')}})->status, 403);
}

TEST_F(Entry, AMatterWhoseCreationWasCutOffIsFailedAtTheNextStart) {
  fs::path folder = home.path() / "big";
  fixtures::write_simple_pdf(folder / "f0.pdf", 1);
  // With 1500 files the creation should still be running when the process is killed. Copying one
  // generated PDF is quicker than writing each anew.
  for (int i = 1; i < 1500; ++i) fs::copy_file(folder / "f0.pdf", folder / ("f" + std::to_string(i) + ".pdf"));
  int port = testing::free_port();
  auto first = start({"--no-window", "--port", std::to_string(port)}, env());
  ASSERT_TRUE(first->wait_for_stdout(ready_line(port), 20s)) << first->err();
  httplib::Client c("127.0.0.1", port);
  // Run in the background, the request returns the job id while the folder is still being worked
  // on.
  Json body{{"job_type", "redaction"},
            {"source_mode", "local_folder"},
            {"source_path", folder.string()},
            {"run_in_background", true}};
  auto created = c.Post("/api/v1/jobs", {{"X-Velloran-Token", kToken}}, body.dump(), "application/json");
  ASSERT_TRUE(created);
  const std::string id = Json::parse(created->body)["job_id"];
  // SIGKILL cannot be caught, so the process has no chance to tidy up, and the next start has to
  // deal with what is left.
  first->signal(SIGKILL);  // the process dies mid-creation
  first->wait(10s);

  int port2 = testing::free_port();
  auto second = start({"--no-window", "--port", std::to_string(port2)}, env());
  ASSERT_TRUE(second->wait_for_stdout(ready_line(port2), 20s)) << second->err();
  // The status is read once, without polling, right after the ready line, so the repair has to be
  // done before the server announces itself.
  Json job = Json::parse(get(port2, "/api/v1/jobs/" + id)->body);
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["progress_total"], 0);
  EXPECT_EQ(job["error_message"].get<std::string>().rfind("Creating this Matter was interrupted", 0), 0u);
}

TEST_F(Entry, ADetectionRunCutOffLeavesTheMatterInReviewAndOnlyItsInFlightDocumentFailed) {
  // Scanned pages: each document takes OCR time, so the run is caught part-way.
  fs::path folder = home.path() / "scans";
  fixtures::PageSpec scan;
  // The text is drawn as an image and so has no text layer, which forces each page through OCR.
  scan.image = {{72, 100, 12, "Please write to jo.smith@example.org about the meeting"},
                {72, 140, 12, "or call my mobile 07912 345678 after lunch today"}};
  for (int i = 0; i < 6; ++i) {
    fixtures::write_pdf(folder / ("scan" + std::to_string(i) + ".pdf"), {{scan, scan, scan}, "", "", ""});
  }
  int port = testing::free_port();
  auto first = start({"--no-window", "--port", std::to_string(port)}, env());
  ASSERT_TRUE(first->wait_for_stdout(ready_line(port), 20s)) << first->err();
  httplib::Client c("127.0.0.1", port);
  const httplib::Headers auth{{"X-Velloran-Token", kToken}};
  Json body{{"job_type", "redaction"}, {"source_mode", "local_folder"}, {"source_path", folder.string()}};
  auto created = c.Post("/api/v1/jobs", auth, body.dump(), "application/json");
  ASSERT_TRUE(created);
  const std::string id = Json::parse(created->body)["job_id"];
  Json press{{"detect_signatures", false}, {"detect_pii", true}, {"detect_credentials", false}};
  ASSERT_EQ(c.Post("/api/v1/jobs/" + id + "/start-detection", auth, press.dump(), "application/json")->status, 200);

  // Wait until one document is done and the next is being read.
  bool caught = false;
  caught = testing::eventually(
      [&] {
        Json documents = Json::parse(get(port, "/api/v1/jobs/" + id + "/documents")->body)["documents"];
        int detected = 0, detecting = 0;
        for (const Json& d : documents) {
          // Each comparison adds 0 or 1, so these lines count documents by status.
          detected += d["status"] == "detected";
          detecting += d["status"] == "detecting";
        }
        // At least one document is finished and exactly one is under way. Killing the process now
        // leaves both a result to keep and work that was cut off. Polling is frequent so that this
        // moment is not missed.
        return detected >= 1 && detecting == 1;
      },
      std::chrono::seconds(120), 10ms);
  ASSERT_TRUE(caught);
  first->signal(SIGKILL);
  first->wait(10s);

  int port2 = testing::free_port();
  auto second = start({"--no-window", "--port", std::to_string(port2)}, env());
  ASSERT_TRUE(second->wait_for_stdout(ready_line(port2), 20s)) << second->err();
  Json job = Json::parse(get(port2, "/api/v1/jobs/" + id)->body);
  // Unlike an interrupted creation, an interrupted detection does not fail the Matter. It goes
  // back to review with its progress cleared.
  EXPECT_EQ(job["status"], "review");
  EXPECT_EQ(job["progress_current"], 0);
  EXPECT_EQ(job["progress_total"], 0);
  Json documents = Json::parse(get(port2, "/api/v1/jobs/" + id + "/documents")->body)["documents"];
  int failed = 0, detected = 0, indexed = 0;
  for (const Json& d : documents) {
    if (d["status"] == "failed") {
      ++failed;
      EXPECT_EQ(d["failure_phase"], "detection");
      EXPECT_EQ(d["error_message"].get<std::string>().rfind("Detection was interrupted", 0), 0u);
    }
    detected += d["status"] == "detected";
    indexed += d["status"] == "indexed";
  }
  EXPECT_EQ(failed, 1);
  EXPECT_GE(detected, 1);
  // The three counts must cover all six documents, so none may be left as detecting. A kill during
  // the third document, for example, gives 2 detected, 1 failed and 3 still indexed.
  EXPECT_EQ(failed + detected + indexed, 6);
  EXPECT_GT(job["candidate_count"].get<int64_t>(), 0);  // what the finished documents found is kept
}

TEST_F(Entry, ARedactionRunCutOffIsReleasedAtTheNextStartAndRedactWorksAgain) {
  fs::path folder = home.path() / "letters";
  fixtures::PageSpec page;
  page.text = {{72, 100, 12, "Please write to jo.smith@example.org about the claim."}};
  // Sixteen letters keep the run going long enough to be caught between its first and last
  // document.
  for (int i = 0; i < 16; ++i) fixtures::write_pdf(folder / ("l" + std::to_string(i) + ".pdf"), {{page}, "", "", ""});
  int port = testing::free_port();
  auto first = start({"--no-window", "--port", std::to_string(port)}, env());
  ASSERT_TRUE(first->wait_for_stdout(ready_line(port), 20s)) << first->err();
  httplib::Client c("127.0.0.1", port);
  const httplib::Headers auth{{"X-Velloran-Token", kToken}};
  // A request that fails is recorded with its path and answer. When no answer came, a null value
  // is returned and not dereferenced.
  auto post = [&](const std::string& path, const Json& body) {
    auto r = c.Post("/api/v1" + path, auth, body.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << path << ": " << (r ? r->body : "no answer");
    return r ? Json::parse(r->body, nullptr, false) : Json();
  };
  const std::string id =
      post("/jobs",
           {{"job_type", "redaction"}, {"source_mode", "local_folder"}, {"source_path", folder.string()}})["job_id"];
  // Every letter boxed, shown and marked done by the operator.
  const Json letters = Json::parse(get(port, "/api/v1/jobs/" + id + "/documents")->body)["documents"];
  ASSERT_EQ(letters.size(), 16u);
  for (const Json& d : letters) {
    const std::string doc = d["document_id"];
    const std::string q = "?job_id=" + id;
    const Json pages = Json::parse(get(port, "/api/v1/documents/" + doc + "/pages" + q)->body)["pages"];
    // The box is added by hand, so the test does not depend on running detection first.
    post("/review-actions", {{"job_id", id},
                             {"action_type", "add_candidate"},
                             {"page_id", pages[0]["page_id"]},
                             {"x", 200},
                             {"y", 250},
                             {"width", 900},
                             {"height", 90},
                             {"category", "email"}});
    // Fetching the page is what shows it, and this comes before the letter is marked complete. The
    // answer must then count its one page.
    ASSERT_EQ(get(port, "/api/v1/documents/" + doc + "/pages/1" + q)->status, 200);
    EXPECT_EQ(post("/documents/" + doc + "/complete" + q, nullptr)["pages_completed"], 1);
  }
  post("/jobs/" + id + "/apply-redaction", nullptr);
  ASSERT_TRUE(testing::eventually(
      [&] {
        Json job = Json::parse(get(port, "/api/v1/jobs/" + id)->body);
        // Progress of at least 1 means some letter has been processed while the run is still
        // going. The short polling interval helps to catch it before the last one.
        return job["status"] == "redacting" && job["progress_current"].get<int64_t>() >= 1;
      },
      std::chrono::seconds(120), 5ms));
  first->signal(SIGKILL);  // the process dies mid-run
  first->wait(10s);

  int port2 = testing::free_port();
  auto second = start({"--no-window", "--port", std::to_string(port2)}, env());
  ASSERT_TRUE(second->wait_for_stdout(ready_line(port2), 20s)) << second->err();
  Json job = Json::parse(get(port2, "/api/v1/jobs/" + id)->body);
  EXPECT_EQ(job["status"], "review") << "the run was caught after its last document: " << job.dump();
  EXPECT_EQ(job["progress_total"], 0);
  // The whole folder of the Matter is searched, since an output cut off while being written must
  // not be left behind.
  for (const auto& entry : fs::recursive_directory_iterator(home.path() / ".velloran" / "workspace" / id)) {
    EXPECT_FALSE(entry.path().string().ends_with(".partial")) << entry.path();
  }
  // The new process listens on another port and needs its own client. The headers can be used
  // again because both processes were given the same token.
  httplib::Client c2("127.0.0.1", port2);
  auto again = c2.Post("/api/v1/jobs/" + id + "/apply-redaction", auth, "", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  ASSERT_TRUE(testing::eventually(
      [&] { return Json::parse(get(port2, "/api/v1/jobs/" + id)->body)["status"] == "completed"; }));
  const Json redacted = Json::parse(get(port2, "/api/v1/jobs/" + id + "/documents")->body)["documents"];
  ASSERT_EQ(redacted.size(), 16u);
  // All sixteen must be redacted, including those the first run had already dealt with before it
  // was killed.
  for (const Json& d : redacted) EXPECT_EQ(d["status"], "redacted") << d["filename"];
}

// An error-reporting endpoint on this machine that keeps what it is sent.
class FakeEndpoint {
 public:
  FakeEndpoint() {
    // The pattern takes any numeric project id, such as the 42 in dsn(). The handler runs on the
    // server's own threads, so the list is locked while an event is added.
    server_.Post(R"(/api/(\d+)/store/)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back({req.get_header_value("X-Sentry-Auth"), req.body});
      res.set_content("{}", "application/json");
    });
    // The port is bound before the thread starts, so dsn() already gives the right address when
    // the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeEndpoint() {
    // The listening call blocks until the server is stopped, so stop has to come before join or
    // the join would wait for ever.
    server_.stop();
    thread_.join();
  }
  std::string dsn() const { return "http://publickey@127.0.0.1:" + std::to_string(port_) + "/42"; }
  // A copy is returned under the lock, so a test can look through it while the handler goes on
  // adding events.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(Entry, AnOcrEngineThatCannotStartIsReportedByItsKindAloneAndOnlyWhenAllowed) {
  FakeEndpoint endpoint;
  // The path holds a folder that looks like a person's name, below the temporary home. Neither
  // part may appear in the report, though the failure is about this very path.
  const std::string missing = (home.path() / "Jo Smith private" / "tesseract").string();
  std::vector<std::string> e = env();
  e.push_back("VELLORAN_ERROR_DSN=" + endpoint.dsn());
  e.push_back("VELLORAN_TESSERACT=" + missing);
  int port = testing::free_port();
  auto p = start({"--no-window", "--port", std::to_string(port)}, e);
  ASSERT_TRUE(p->wait_for_stdout("Running in headless mode", 20s)) << p->err();
  // The probe runs in the background, so the report may arrive some time after the headless
  // message.
  ASSERT_TRUE(testing::eventually([&] { return !endpoint.events().empty(); }, 20s)) << p->err();
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10s), 0);

  const auto events = endpoint.events();
  ASSERT_EQ(events.size(), 1u) << "one report a process";
  const auto& [auth, body] = events.front();
  EXPECT_NE(auth.find("sentry_key=publickey"), std::string::npos);
  EXPECT_EQ(body.find("Jo Smith"), std::string::npos) << body;
  EXPECT_EQ(body.find(home.path().string()), std::string::npos) << body;
  const Json event = Json::parse(body);
  EXPECT_EQ(event["exception"]["values"][0]["type"], "OcrEngineNotBundled");
  // The type names the kind of failure, and the message that could have held the path is empty.
  EXPECT_EQ(event["exception"]["values"][0]["value"], "");
  EXPECT_TRUE(event["release"].get<std::string>().starts_with("velloran@1.2.0"));
  const Json privacy = Json::parse(testing::read_file(home.path() / ".velloran" / "privacy.json"));
  EXPECT_EQ(event["tags"]["device"], privacy["device_id"]) << "the installation's id for this release";

  // Switched off: nothing is sent, and no id is kept or made.
  testing::write_file(home.path() / ".velloran" / "privacy.json", R"({"error_reporting": false, "decided": true})");
  // The environment is the same as before, endpoint and missing engine included, so only the
  // privacy file can account for the silence.
  auto quiet = start({"--no-window", "--port", std::to_string(port)}, e);
  ASSERT_TRUE(quiet->wait_for_stdout("Running in headless mode", 20s)) << quiet->err();
  auto health = [&] { return Json::parse(get(port, "/api/v1/health")->body)["ocr"]["state"]; };
  // The probe has to finish first, since before its answer there is nothing to report and an empty
  // result would prove nothing.
  ASSERT_TRUE(testing::eventually([&] { return health() == "unavailable"; }, 20s));
  std::this_thread::sleep_for(1s);  // a report would have been queued with the probe's answer
  quiet->signal(SIGINT);
  EXPECT_EQ(quiet->wait(10s), 0);
  // The one event is the report from the first run, counted after the second process has ended.
  EXPECT_EQ(endpoint.events().size(), 1u);
  EXPECT_FALSE(Json::parse(testing::read_file(home.path() / ".velloran" / "privacy.json")).contains("device_id"));
}

}  // namespace
}  // namespace velloran
