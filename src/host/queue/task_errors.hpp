#pragma once
// Errors of queued work as the waiting caller sees them.

#include "host/errors.hpp"
#include "host/runtime/stop_status.hpp"

#include <exception>
#include <stdexcept>
#include <string>

namespace vesk::host::queue {

// Thrown by a task to be run again from the start; once the task's retries
// are used up the run fails with this message and status.
class RetryTask : public std::runtime_error {
 public:
  explicit RetryTask(std::string message, int status_code = 500)
      : std::runtime_error(std::move(message)), status_code_(status_code) {}
  // Retry because of `cause`: a final failure carries its message and the
  // status its caller would have got.
  explicit RetryTask(const std::exception& cause)
      : std::runtime_error(cause.what()), status_code_(runtime::status_for(cause)) {}

  [[nodiscard]] int status_code() const noexcept { return status_code_; }

 private:
  int status_code_;
};

// A finished task's error, raised by TaskHandle::get. Keeps the task error's
// status, so a 404 inside a worker still answers 404.
class TaskFailed : public VeskException {
 public:
  explicit TaskFailed(std::string message, int status_code = 500) : VeskException(std::move(message), status_code) {}
};

// No result within the waiting deadline; the task may still finish later.
class TaskTimeout : public VeskException {
 public:
  explicit TaskTimeout(std::string message) : VeskException(std::move(message), 504) {}
};

// The broker could not be reached or refused a command.
class BrokerError : public VeskException {
 public:
  explicit BrokerError(std::string message) : VeskException(std::move(message), 503) {}
};

}  // namespace vesk::host::queue
