#include "web/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace web {

struct WorkerPool::State {
  // A worker with nothing to do. Each waits on a condition of its own, so that a job wakes
  // exactly the worker it is handed to.
  struct Idle {
    std::condition_variable wake;
    std::function<void()> job;
  };

  std::mutex mutex;
  std::deque<std::function<void()>> jobs;  // waiting for a worker to come free
  // Waiting workers, the one that came free last at the back: it takes the next job.
  std::vector<Idle*> idle;
  std::condition_variable ended;
  bool quit = false;
  int left = 0;
};

WorkerPool::WorkerPool() : state_(std::make_shared<State>()) {}

void WorkerPool::start(int n, std::shared_ptr<void> owner) {
  n = std::max(1, n);
  state_->left = n;
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([state = state_, owner] { run(state); });
  }
}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  if (state_->idle.empty()) {
    state_->jobs.push_back(std::move(job));
    return;
  }
  auto* worker = state_->idle.back();
  state_->idle.pop_back();
  worker->job = std::move(job);
  lock.unlock();
  // Woken after the unlock, the worker does not block on the lock at once.
  worker->wake.notify_one();
}

void WorkerPool::run(const std::shared_ptr<State>& state) {
  State::Idle self;
  std::unique_lock lock(state->mutex);
  while (true) {
    std::function<void()> job;
    if (!state->jobs.empty()) {
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
    } else if (state->quit) {
      break;
    } else {
      state->idle.push_back(&self);
      self.wake.wait(lock, [&] { return self.job || state->quit; });
      if (!self.job) break;  // stopping: stop() has taken this worker off the idle list
      job = std::move(self.job);
      self.job = nullptr;
    }
    lock.unlock();
    job();
    job = nullptr;  // what the job holds (its connection) goes before the worker waits again
    lock.lock();
  }
  --state->left;
  lock.unlock();
  state->ended.notify_all();
}

void WorkerPool::stop(std::chrono::milliseconds patience) {
  bool allEnded;
  {
    std::unique_lock lock(state_->mutex);
    state_->quit = true;
    state_->jobs.clear();
    for (auto* worker : state_->idle) worker->wake.notify_one();
    state_->idle.clear();
    allEnded = state_->ended.wait_for(lock, patience, [&] { return state_->left == 0; });
  }
  // A worker still inside a job keeps the shared state alive until it returns.
  for (auto& t : threads_) {
    if (allEnded) {
      t.join();
    } else {
      t.detach();
    }
  }
  threads_.clear();
}

}  // namespace web
