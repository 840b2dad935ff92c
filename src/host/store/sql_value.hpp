#pragma once
// Values crossing the SQL boundary: bound parameters and result rows. Kept
// free of the SQL library so that callers never include it.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::host::store {

// The store failed (unreachable, constraint, bad statement). The message
// carries the database's own words, never the bound values.
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One bound parameter: NULL, text, or an integer (booleans bind as 0 or 1).
class Param {
 public:
  using Value = std::variant<std::monostate, std::string, std::int64_t>;

  Param(std::nullptr_t) {}
  Param(std::nullopt_t) {}
  Param(std::string v) : value_(std::move(v)) {}
  Param(std::string_view v) : value_(std::string(v)) {}
  Param(const char* v) : value_(std::string(v)) {}
  Param(const std::optional<std::string>& v) {
    if (v) value_ = *v;
  }
  template <std::integral T>
  Param(T v) : value_(static_cast<std::int64_t>(v)) {}

  [[nodiscard]] const Value& value() const noexcept { return value_; }

 private:
  Value value_;
};

using Params = std::vector<Param>;

// One result row, columns by position in the select list.
class Row {
 public:
  using Value = std::variant<std::monostate, std::string, std::int64_t, double>;

  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

  [[nodiscard]] std::size_t size() const noexcept { return values_.size(); }
  [[nodiscard]] bool is_null(std::size_t column) const;
  // Text of a column; NULL or a number there throws DatabaseError.
  [[nodiscard]] std::string text(std::size_t column) const;
  [[nodiscard]] std::optional<std::string> optional_text(std::size_t column) const;
  // The same, moved out of the row (that column is left empty): a credential column
  // can be hundreds of kilobytes, read on every request.
  [[nodiscard]] std::string take_text(std::size_t column);
  [[nodiscard]] std::optional<std::string> take_optional_text(std::size_t column);
  // Integer of a column; backends differ in how they type numbers, so numeric
  // text is accepted too. NULL throws DatabaseError.
  [[nodiscard]] std::int64_t integer(std::size_t column) const;

 private:
  const Value& at(std::size_t column) const;
  Value& at(std::size_t column);
  std::vector<Value> values_;
};

}  // namespace vesk::host::store
