#pragma once
// The caller's table as the CSV file placed next to the code.

#include "code_interpreter/sandbox/sandbox.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vesk::code_interpreter::helpers {

// The pieces a table's CSV is handed out in: all it holds at a time.
inline constexpr std::size_t kCsvPieceBytes = 64 << 10;

// The records of `data_source` as CSV: a header of every key in order of
// first appearance, one line per record, an empty cell where a record lacks a
// key. Texts are written as they are, null as an empty cell, booleans as
// True/False, numbers as Python writes them and nested values as JSON; a cell
// is quoted only when it holds a comma, a quote or a line break.
//
// Its size is records × columns at the least, which a small request can make
// huge (one record of many keys among many empty ones), so the table is
// measured from its counts before any of it is made, and then written a piece
// at a time.
class DataTable {
 public:
  // The table when `data_source` is a non-empty list of objects, otherwise
  // none (logged, not an error; null: no data_source). The table refers to
  // `data_source`, which must outlive it. Throws sandbox::SandboxRefusal (422) for more than
  // `max_keys` distinct keys, or when its CSV would hold more than
  // `max_bytes`: each cell counts its separator and the least text it can
  // have (a text's own bytes).
  [[nodiscard]] static std::optional<DataTable> plan(const json::Value* data_source,
                                                     std::size_t max_keys, std::uint64_t max_bytes);

  // Hands the CSV to `sink` in pieces of at most kCsvPieceBytes. Throws
  // sandbox::SandboxRefusal (422) once it passes `max_bytes`, which numbers
  // and nested values written longer than counted can do.
  void write(sandbox::ByteSink& sink) const;

  // The least size of the CSV, as measured before writing.
  [[nodiscard]] std::uint64_t least_bytes() const noexcept { return least_bytes_; }

 private:
  DataTable(const json::Array& records, std::uint64_t max_bytes) : records_(&records), max_bytes_(max_bytes) {}

  const json::Array* records_;
  std::uint64_t max_bytes_;
  std::uint64_t least_bytes_ = 0;
  std::vector<const json::Object::value_type*> columns_;  // each key's first member, in the records
  std::unordered_map<std::string_view, std::size_t> column_of_;
};

}  // namespace vesk::code_interpreter::helpers
