#include "host/queue/executor.hpp"

#include <stdexcept>

namespace vesk::host::queue {

namespace {
thread_local const Executor* current_executor = nullptr;
}  // namespace

Executor::Executor(std::size_t threads, std::size_t capacity)
    : capacity_(capacity == 0 ? 64 * std::max<std::size_t>(threads, 1) : capacity) {
  if (threads == 0) throw std::invalid_argument("Executor needs at least one thread");
  queue_.resize(capacity_);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

Executor::~Executor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

bool Executor::in_worker_thread() const noexcept { return current_executor == this; }

bool Executor::try_post(std::function<void()>&& job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || size_ == capacity_) return false;
    queue_[(head_ + size_) % capacity_] = std::move(job);
    ++size_;
  }
  ready_.notify_one();
  return true;
}

void Executor::post(std::function<void()> job) {
  if (try_post(std::move(job))) return;
  job();
}

void Executor::work() {
  current_executor = this;
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || size_ > 0; });
      if (size_ == 0) return;
      job = std::move(queue_[head_]);
      queue_[head_] = nullptr;
      head_ = (head_ + 1) % capacity_;
      --size_;
    }
    job();
  }
}

}  // namespace vesk::host::queue
