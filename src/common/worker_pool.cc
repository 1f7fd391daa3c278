/*
 * Spreads work over threads in two ways: for_each_index starts helpers for one loop and joins them
 * before returning, while WorkerPool keeps its threads for its lifetime. In the pool, post puts a
 * task in the queue under mu_ and wakes one worker; run takes it out under the same lock but
 * executes it unlocked, so tasks may themselves post.
 */
#include "common/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include "common/errors.h"
#include "common/log.h"

namespace velloran {

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void for_each_index(size_t count, size_t threads, const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::exception_ptr first;  // guarded by mu
  auto run = [&] {
    // The increment hands each index to exactly one thread. The stop flag is read before taking an
    // index, so calls already running finish after a failure elsewhere.
    for (size_t i; !stop && (i = next++) < count;) {
      try {
        work(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mu);
        if (!first) first = std::current_exception();
        stop = true;
      }
    }
  };
  std::vector<std::thread> helpers;
  // Counting starts at 1 because the calling thread takes a share too: 4 threads and 2 indices
  // start one helper, and 0 or 1 threads start none.
  for (size_t t = 1; t < std::min(threads, count); ++t) helpers.emplace_back(run);
  run();
  for (std::thread& t : helpers) t.join();
  if (first) std::rethrow_exception(first);
}

WorkerPool::WorkerPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // A future from submit whose task is dropped here reports a broken promise instead of a
    // result.
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

size_t WorkerPool::active() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_;
}

size_t WorkerPool::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping is tested before the queue, so a worker woken by the destructor leaves without
      // taking another task.
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      ++active_;
    }
    try {
      task();
    } catch (const std::exception& e) {
      log::error("worker_pool.task_failed", {{"error_type", exception_type_name(e)}, {"error", e.what()}});
    } catch (...) {
      log::error("worker_pool.task_failed", {{"error", "unknown exception"}});
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      --active_;
    }
  }
}

}  // namespace velloran
