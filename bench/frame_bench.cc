// Benchmarks of the frame: the cost of one guarded API request end to end
// over loopback, and file hashing against the system's sha256sum.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/api_app.h"
#include "api/server.h"
#include "common/hash.h"
#include "common/random.h"

namespace {

using namespace velloran;
namespace fs = std::filesystem;

// Both the server's options and the client's header take this one string, so the measured requests
// carry the token the server was given.
const std::string kToken(43, 't');

void BM_GuardedHealthRequest(benchmark::State& state) {
  api::ApiOptions options;
  options.token = kToken;
  auto app = api::build_api_app(options);
  api::ApiServer server(*app);
  // Port 0 lets the system pick a free port; binding comes before the thread starts so that the
  // client below knows the number.
  int port = server.bind(0);
  std::thread serving([&] { server.serve(); });
  while (!server.is_running()) std::this_thread::yield();
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  httplib::Headers headers{{"X-Velloran-Token", kToken}};
  for (auto _ : state) {
    auto res = client.Get("/api/v1/health", headers);
    if (!res || res->status != 200) state.SkipWithError("health request failed");
  }
  state.SetItemsProcessed(state.iterations());
  // Stopping comes before the join, which waits for serve() to return; a std::thread destroyed
  // while still joinable would end the process.
  server.stop();
  serving.join();
}
// The server works on another thread, so the loop thread's CPU time would leave out most of a
// request; wall time covers the whole round trip.
BENCHMARK(BM_GuardedHealthRequest)->UseRealTime();

void BM_Sha256InMemory(benchmark::State& state) {
  std::string data = random_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256InMemory)->Arg(64 << 20);

// Hashes one 256 MiB file with ours and with sha256sum in the same run.
void compare_file_hashing() {
  fs::path file = fs::temp_directory_path() / ("velloran-bench-" + new_id());
  {
    // The inner scope closes the stream, so all 256 blocks of 1 MiB are flushed before anything
    // hashes the file.
    std::ofstream out(file, std::ios::binary);
    std::string block = random_bytes(1 << 20);
    for (int i = 0; i < 256; ++i) out << block;
  }
  auto time = [](auto&& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  sha256_file_hex(file);  // warm the page cache for both
  double ours = time([&] { sha256_file_hex(file); });
  std::string cmd = "sha256sum '" + file.string() + "' > /dev/null";
  // This time includes starting a shell and the tool, while ours is a plain call in a warm
  // process.
  double reference = time([&] {
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "sha256sum failed\n");
  });
  // Speeds are 256 MiB over seconds, and the ratio is of times: ours 0.5 s against 1.0 s prints
  // 512, 256 and 2.00x, so above 1 means ours is faster.
  std::printf("file SHA-256, 256 MiB: ours %.0f MiB/s, sha256sum %.0f MiB/s, ratio %.2fx\n", 256 / ours,
              256 / reference, reference / ours);
  fs::remove(file);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare_file_hashing();
  return 0;
}
