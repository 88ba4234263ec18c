#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace web {

// The threads that run the handlers. Jobs come from the I/O threads; a job goes to the worker
// that came free last, so the requests keep going to the few workers whose stacks and caches
// are still warm instead of going round all of them.
class WorkerPool {
 public:
  WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts n workers (at least one). Each keeps owner alive until it ends: the jobs reach into
  // what owner holds, and a worker may outlive stop().
  void start(int n, std::shared_ptr<void> owner);

  // Hands job to a waiting worker, or queues it until one comes free. Called on the I/O
  // threads only, which stop() follows, so a worker handed a job here is still there to be
  // woken.
  void submit(std::function<void()> job);

  // Drops the jobs no worker has begun, ends the waiting workers and waits up to patience for
  // the busy ones; a worker still inside a job then is left to end on its own.
  void stop(std::chrono::milliseconds patience);

 private:
  struct State;
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
};

}  // namespace web
