#pragma once
// The name a declared type goes by when the MCP side sorts parameters: a
// record's or enumeration's own name, a class's name, else the type written
// out ("str", "list[int]"); empty for a parameter without a declared type.

#include "record/type.hpp"

#include <optional>
#include <string>

namespace vesk::handler::mcp {

[[nodiscard]] std::string declared_type_name(const std::optional<record::Type>& type);

[[nodiscard]] inline bool is_record_type(const record::Type& type) noexcept {
  return type.kind() == record::Kind::kRecord || type.kind() == record::Kind::kDataClass;
}

}  // namespace vesk::handler::mcp
