#pragma once
// A task queue for launcher tests: its workers always answer the ping, and
// every chord is recorded and answers a set result at once (or never).

#include "host/queue/task_queue.hpp"
#include "json/json.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vesk::github {

// A finished (or never finishing) task result.
class FixedResult : public host::queue::ResultSource {
 public:
  explicit FixedResult(std::optional<host::queue::TaskOutcome> outcome) : outcome_(std::move(outcome)) {}
  std::optional<host::queue::TaskOutcome> poll() override { return outcome_; }
  std::optional<host::queue::TaskOutcome> wait_until(std::chrono::steady_clock::time_point) override { return outcome_; }

 private:
  std::optional<host::queue::TaskOutcome> outcome_;
};

// A queue whose workers always answer and whose chords and delayed tasks are
// recorded; each answers `answer` at once, or never when there is none.
class RecordingQueue : public host::queue::TaskQueue {
 public:
  RecordingQueue() : TaskQueue(nullptr, std::chrono::milliseconds(200)) {}
  host::queue::TaskHandle delay(const std::string& name, json::Array args, json::Object kwargs) override {
    delayed.push_back({name, std::move(args), std::move(kwargs)});
    return handle();
  }
  host::queue::TaskHandle chord(std::vector<host::queue::TaskSignature> header, host::queue::TaskSignature body) override {
    chords.push_back({std::move(header), std::move(body)});
    try {
      started.set_value();
    } catch (const std::future_error&) {
      // signalled by an earlier chord
    }
    return handle();
  }
  bool ping(std::chrono::milliseconds) override {
    ++pings;
    return true;
  }

  struct Chord {
    std::vector<host::queue::TaskSignature> header;
    host::queue::TaskSignature body;
  };
  std::vector<Chord> chords;
  std::vector<host::queue::TaskSignature> delayed;
  std::promise<void> started;
  std::atomic<int> pings{0};
  std::optional<json::Value> answer;

 private:
  host::queue::TaskHandle handle() const {
    std::optional<host::queue::TaskOutcome> outcome;
    if (answer) outcome = host::queue::TaskOutcome::success(*answer);
    return {"task-1", std::make_shared<FixedResult>(outcome), std::chrono::milliseconds(200)};
  }
};

}  // namespace vesk::github
