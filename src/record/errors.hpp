#pragma once
// Failures of record validation and of record definitions.

#include "host/errors.hpp"
#include "json/json.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace vesk::record {

// One step of an error location: a field or map key, or a list index.
using LocItem = std::variant<std::string, std::int64_t>;

// One problem found in the input: where, what (for people) and which kind (for programs).
struct ErrorDetail {
  std::vector<LocItem> loc;
  std::string msg;
  std::string type;

  // {"type": ..., "loc": [...], "msg": ...}
  [[nodiscard]] json::Value to_json() const;
};

// Every problem of one input at once. A request body that fails answers 422 with the
// list of errors; the message is the readable summary. Input values are never quoted,
// so a secret sent in the wrong place does not come back in a log line or answer.
class ValidationError : public host::VeskException {
 public:
  ValidationError(std::string title, std::vector<ErrorDetail> errors);

  [[nodiscard]] const std::string& title() const noexcept { return title_; }
  [[nodiscard]] const std::vector<ErrorDetail>& errors() const noexcept { return errors_; }
  // The errors as a JSON array, as a 422 answer lists them.
  [[nodiscard]] json::Value errors_json() const { return extra_info(); }

 private:
  std::string title_;
  std::vector<ErrorDetail> errors_;
};

// Thrown by field and record validators to refuse a value; reported as a
// "value_error" at the place being validated.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A record or type declared in a way the machinery cannot serve (a programming error,
// found when the declaration is built).
class RecordDefinitionError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A type that has no JSON Schema (a class known by name only).
class SchemaError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vesk::record
