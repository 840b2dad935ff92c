#pragma once
// Column values in their JSON form. Both database drivers hand over every value
// as text; the column's type decides what the text becomes. Values with no JSON
// form keep their meaning exactly: dates and times as ISO 8601 text, decimal
// numbers as their exact digits, bytes as base64. A float that is NaN or
// infinite has no JSON form at all and becomes null, like SQL NULL.

#include "json/json.hpp"

#include <string_view>

namespace vesk::sql::services {

enum class ColumnKind {
  kText,
  kInteger,
  kUnsigned,
  kFloat,
  kDecimal,
  kBoolean,
  kBytes,     // raw bytes
  kHexBytes,  // PostgreSQL's "\x…" form of bytes
  kDate,
  kTime,
  kTimestamp,
  kJson,
};

[[nodiscard]] json::Value column_value(ColumnKind kind, std::string_view text);

}  // namespace vesk::sql::services
