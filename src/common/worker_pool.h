// A fixed pool of worker threads that runs every route handler and every
// task scheduled after a response.
//
// At most `size()` tasks run at once; further tasks wait in order of
// submission until a worker is idle. A task that throws is logged
// (`worker_pool.task_failed`) and the worker carries on. Thread-safe.
// Destruction stops taking tasks, drops those still waiting and joins the
// workers once their current task is done.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace velloran {

// The processors this process may run on (its CPU affinity), at least 1.
// A process confined to a few CPUs (taskset, a container's cpuset) sizes its
// pools by those, not by every CPU of the machine: each worker of a page
// pool holds a page drawn at full resolution.
unsigned usable_cores();

// Runs `work(i)` for every i below `count` on up to `threads` threads, the
// calling thread one of them, and returns when every call has returned.
// Each thread takes the next index not yet taken, so the calls' order is
// not fixed: a caller wanting results in order writes them to slot i. When a
// call throws, no further index is started and the first exception is
// rethrown once every thread has stopped.
void for_each_index(size_t count, size_t threads, const std::function<void(size_t)>& work);

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; returns at once.
  void post(std::function<void()> task);

  // Queues a task and returns a future for its result (or its exception).
  template <class F>
  auto submit(F&& f) -> std::future<decltype(f())> {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    std::future<R> result = task->get_future();
    post([task] { (*task)(); });
    return result;
  }

  size_t size() const { return threads_.size(); }
  size_t active() const;   // tasks running now
  size_t waiting() const;  // tasks queued and not yet started

 private:
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t active_ = 0;                        // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;         // constant after construction
};

}  // namespace velloran
