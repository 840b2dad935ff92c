#pragma once
// A document could not be read, converted or written: bad or hostile content,
// a limit reached, a converter that failed or could not run. It carries no HTTP
// status: what the caller sees is decided where the document came from.

#include "host/errors.hpp"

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

// A converter that cannot run at all because of how this server is set up
// (its program out of the conversion user's reach, the confinement refused):
// no fault of the document, so the caller is told the server failed (500),
// and the cause, which names host paths, goes only to the operator's log.
class ConversionUnavailable : public host::VeskException {
 public:
  ConversionUnavailable(const std::string& converter, std::string cause)
      : host::VeskException("The server cannot run its " + converter + " now; its log says why", 500),
        cause_(std::move(cause)) {}

  [[nodiscard]] const std::string& cause() const noexcept { return cause_; }

 private:
  std::string cause_;
};

// A time limit as messages state it: "60 s", or "300 ms" below whole seconds.
[[nodiscard]] inline std::string describe_time_limit(std::chrono::milliseconds limit) {
  const auto count = limit.count();
  return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

}  // namespace vesk::document
