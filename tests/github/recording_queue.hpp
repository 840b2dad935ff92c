#pragma once
// A task queue for launcher tests: its workers always answer the ping, and
// every chord is recorded and answers a set result at once (or never).

#include "host/queue/task_queue.hpp"
#include "json/json.hpp"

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

// A queue whose workers always answer and whose chords are recorded; each
// chord answers `answer` at once, or never when there is none.
class RecordingQueue : public host::queue::TaskQueue {
 public:
  RecordingQueue() : TaskQueue(nullptr, std::chrono::milliseconds(200)) {}
  host::queue::TaskHandle delay(const std::string&, json::Array, json::Object) override { throw std::logic_error("unused"); }
  host::queue::TaskHandle chord(std::vector<host::queue::TaskSignature> header, host::queue::TaskSignature body) override {
    chords.push_back({std::move(header), std::move(body)});
    try {
      started.set_value();
    } catch (const std::future_error&) {
      // signalled by an earlier chord
    }
    std::optional<host::queue::TaskOutcome> outcome;
    if (answer) outcome = host::queue::TaskOutcome::success(*answer);
    return {"chord-1", std::make_shared<FixedResult>(outcome), std::chrono::milliseconds(200)};
  }
  bool ping(std::chrono::milliseconds) override { return true; }

  struct Chord {
    std::vector<host::queue::TaskSignature> header;
    host::queue::TaskSignature body;
  };
  std::vector<Chord> chords;
  std::promise<void> started;
  std::optional<json::Value> answer;
};

}  // namespace vesk::github
