#pragma once
// The caller's table as the CSV file uploaded next to the code.

#include "code_interpreter/sandbox/sandbox.hpp"
#include "json/json.hpp"

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vesk::code_interpreter::helper {

// CSV text of records: a header of every key in order of first appearance,
// one line per record, an empty cell where a record lacks a key. Texts are
// written as they are, null as an empty cell, booleans as True/False, numbers
// as Python writes them and nested values as JSON; a cell is quoted only when
// it holds a comma, a quote or a line break. Throws sandbox::SandboxRefusal
// (422) when the records hold more than `max_keys` distinct keys.
[[nodiscard]] std::string records_to_csv(const json::Array& records,
                                         std::size_t max_keys = std::numeric_limits<std::size_t>::max());

// The upload list for `data_source`: the one "data.csv" attachment when it is
// a non-empty list of objects, otherwise nothing (logged, not an error).
// Throws sandbox::SandboxRefusal (422) beyond `max_keys` distinct keys.
[[nodiscard]] std::optional<std::vector<sandbox::Attachment>> create_files(
    const std::optional<json::Value>& data_source, std::size_t max_keys = std::numeric_limits<std::size_t>::max());

}  // namespace vesk::code_interpreter::helper
