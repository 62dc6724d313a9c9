// The server's workers: a thread for each connection being served, started
// when none is free, up to a limit; past it, connections wait their turn.
// httplib's own pool has a fixed number of threads, and as many connections
// held open (slow clients, held dictations, idle keep-alive) shut every
// other request out.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace scribelet::devservice {

// Enough for hundreds of held connections; each idle thread costs little
// more than its stack's address space.
inline constexpr std::size_t kMaxWorkers = 512;

class WorkerPool : public httplib::TaskQueue {
 public:
  explicit WorkerPool(std::size_t maxThreads = kMaxWorkers) : maxThreads_(maxThreads) {}
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() override { shutdown(); }

  void enqueue(std::function<void()> job) override;
  // Runs the jobs queued, then ends every thread.
  void shutdown() override;

  std::size_t threads() const;  // started so far

 private:
  void work();

  const std::size_t maxThreads_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads waiting for a job
  bool stopping_ = false;
};

}  // namespace scribelet::devservice
