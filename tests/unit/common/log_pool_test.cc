/*
 * Checks the log's line format and sink, the worker pool's limit and handling of exceptions, the
 * count of usable cores, and for_each_index. The pool tests avoid guessing at timing: tasks block
 * in a Gate until the test has seen them enter, and futures tell when they have ended. Tests that
 * capture log lines install a sink for the whole process, so they have to take it off again before
 * their local vector goes away.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/worker_pool.h"

namespace velloran {
namespace {

TEST(Log, OneEventIsOneLineWithQuotedValues) {
  // Values holding spaces, newlines or quotes are quoted, while plain words and numbers stay bare.
  // The newline is written as a backslash and n, which keeps the event on one line.
  std::string line =
      log::format_line(log::Level::kWarning, "create_job.value_error",
                       {{"error", "Job abc not found"}, {"count", 3}, {"plain", "x"}, {"multi", "a\nb=\"c\""}});
  EXPECT_EQ(line,
            "WARNING create_job.value_error error=\"Job abc not found\" count=3 plain=x "
            "multi=\"a\\nb=\\\"c\\\"\"");
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(Log, SinkReceivesEveryLine) {
  std::vector<std::string> lines;
  log::set_sink([&](log::Level, const std::string& l) { lines.push_back(l); });
  log::info("local_api.startup", {{"db_path", "/tmp/r.db"}});
  // The sink refers to the local vector, so it must be removed before the test returns.
  log::set_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "INFO local_api.startup db_path=/tmp/r.db");
}

// A latch the blocked tasks wait on, released by the test.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  // Tasks waiting for `open` and a test waiting for `entered` share one condition variable, hence
  // notify_all. A task that enters after release finds `open` already true and does not block.
  void enter_and_wait() {
    std::unique_lock<std::mutex> lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  void wait_entered(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(WorkerPool, RunsAtMostItsSizeAndTheNinthWaits) {
  // Declared before the pool so that it outlives the tasks that use it.
  Gate gate;
  WorkerPool pool(8);
  std::vector<std::future<void>> done;
  for (int i = 0; i < 9; ++i) done.push_back(pool.submit([&] { gate.enter_and_wait(); }));
  gate.wait_entered(8);
  // Eight are inside and blocked; the ninth cannot have started.
  EXPECT_EQ(pool.active(), 8u);
  EXPECT_EQ(pool.waiting(), 1u);
  {
    std::lock_guard<std::mutex> lock(gate.mu);
    EXPECT_EQ(gate.entered, 8);
  }
  gate.release();
  // Once every future is ready no task touches the gate, so the count below is read without the
  // lock.
  for (auto& f : done) f.get();
  EXPECT_EQ(gate.entered, 9);
}

TEST(WorkerPool, AThrowingTaskIsLoggedAndTheWorkerCarriesOn) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::set_sink([&](log::Level, const std::string& l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(l);
  });
  {
    // post returns no future, so the log is where the exception shows. With a single worker, the
    // answer 42 also proves that the thread survived the throw.
    WorkerPool pool(1);
    pool.post([] { throw std::runtime_error("boom"); });
    EXPECT_EQ(pool.submit([] { return 41 + 1; }).get(), 42);
  }
  log::set_sink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("worker_pool.task_failed"), std::string::npos);
  EXPECT_NE(lines[0].find("error=boom"), std::string::npos);
}

TEST(WorkerPool, SubmitCarriesTheTasksException) {
  // Unlike post, submit hands the exception to whoever calls get.
  WorkerPool pool(2);
  auto f = pool.submit([]() -> int { throw std::invalid_argument("bad"); });
  EXPECT_THROW(f.get(), std::invalid_argument);
}

// Pools are sized by the processors the process may use: confined to one
// CPU (as taskset or a container's cpuset confines it), it counts one.
TEST(WorkerPool, UsableCoresFollowTheProcessorsAThreadMayRunOn) {
  EXPECT_GE(usable_cores(), 1u);
  // hardware_concurrency may return 0 when it cannot tell, hence the floor of 1.
  EXPECT_LE(usable_cores(), std::max(1u, std::thread::hardware_concurrency()));
  unsigned confined = 0;
  // The affinity is changed on a throwaway thread so that the test's own thread keeps its
  // processors. If the call fails, confined stays 0 and the check below fails.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0) confined = usable_cores();
  }).join();
  EXPECT_EQ(confined, 1u);
}

// Every index is run exactly once, across the threads asked for.
TEST(ForEachIndex, RunsEveryIndexOnceOnSeveralThreads) {
  for (const size_t count : {size_t{0}, size_t{1}, size_t{100}}) {
    std::vector<std::atomic<int>> runs(count);
    std::mutex mu;
    std::set<std::thread::id> threads;
    for_each_index(count, 4, [&](size_t i) {
      ++runs[i];
      std::lock_guard<std::mutex> lock(mu);
      threads.insert(std::this_thread::get_id());
      if (threads.size() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let a helper start
    });
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i], 1) << i;
    // No more threads than indexes: none for a count of 0, one for 1, and up to four for 100.
    EXPECT_LE(threads.size(), std::min<size_t>(count, 4));
    if (count == 100) {
      EXPECT_GT(threads.size(), 1u);
    }
  }
}

// A call that throws stops the rest from starting; its exception reaches the caller.
TEST(ForEachIndex, TheFirstExceptionIsRethrownAndNoFurtherIndexStarts) {
  std::atomic<size_t> started{0};
  // One thread takes the indexes in order, so 0, 1, 2 and 3 start and the throw at 3 leaves the
  // other 996 untouched.
  EXPECT_THROW(for_each_index(1000, 1,
                              [&](size_t i) {
                                ++started;
                                if (i == 3) throw std::invalid_argument("bad");
                              }),
               std::invalid_argument);
  EXPECT_EQ(started, 4u);
}

}  // namespace
}  // namespace velloran
