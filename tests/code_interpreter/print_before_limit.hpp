#pragma once
// A run that prints and then waits for what never comes, ended by its time
// limit: what it printed must be kept. The print has to come before the
// limit, which no test can promise on a busy machine, so the run says on
// stderr, just after the print, that it got that far; a run without that note
// proves nothing and is made again with twice the limit. Load costs time,
// never the outcome.

#include "json/json.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vesk::code_interpreter::printed_run {

// Prints "started\n", notes "printed" on stderr, then waits for ever.
inline constexpr std::string_view kPrintsThenWaits =
    "import sys, threading\nprint('started')\nprint('printed', file=sys.stderr)\nthreading.Event().wait()";

// Whether a run's JSON answer carries the note on its "stderr".
inline bool answer_says_printed(const json::Value& answer) {
  const auto* record = answer.if_object();
  const auto* stderr_text = record != nullptr ? record->if_contains("stderr") : nullptr;
  return stderr_text != nullptr && stderr_text->is_string() &&
         std::string(stderr_text->as_string()).find("printed") != std::string::npos;
}

// `run(limit)` with limits of 1, 2, 4 … 32 seconds until `printed(answer)`
// says the run got to its print: that answer, or none if no run did.
template <class Run, class Printed>
auto run_until_printed(Run run, Printed printed) -> std::optional<decltype(run(1))> {
  for (int limit = 1; limit <= 32; limit *= 2) {
    auto answer = run(limit);
    if (printed(answer)) return answer;
  }
  return std::nullopt;
}

}  // namespace vesk::code_interpreter::printed_run
