#pragma once
// A document could not be read, converted or written: bad or hostile content,
// a limit reached, a converter that failed or could not run. It carries no HTTP
// status: what the caller sees is decided where the document came from.

#include <chrono>
#include <stdexcept>
#include <string>

namespace vesk::document {

class DocumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A document that breaks a limit set on reading it, told apart so that the
// limit is named even where the content's format is still being found out.
class DocumentLimitError : public DocumentError {
 public:
  using DocumentError::DocumentError;
};

// A time limit as messages state it: "60 s", or "300 ms" below whole seconds.
[[nodiscard]] inline std::string describe_time_limit(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

}  // namespace vesk::document
