#pragma once
// JSON Schema documents of records and types, laid out the way the usual record library
// writes them: keys in alphabetical order (field order kept under "properties"), field
// titles from field names, nested records and enumerations under "$defs" referred to by
// "$ref": "#/$defs/Name", optional values as "anyOf" with {"type": "null"}.

#include "json/json.hpp"
#include "record/record_type.hpp"
#include "record/type.hpp"

namespace vesk::record {

// The document of one record. Throws SchemaError when a field holds a type without a
// JSON form (an opaque class).
[[nodiscard]] json::Value json_schema(const RecordType& type);

// The document of any type, with "$defs" when it refers to records or enumerations.
[[nodiscard]] json::Value json_schema(const Type& type);

}  // namespace vesk::record
