#include "handler/mcp/type_names.hpp"

#include "record/record_type.hpp"

namespace vesk::handler::mcp {

std::string declared_type_name(const std::optional<record::Type>& type) {
  if (!type) return {};
  switch (type->kind()) {
    case record::Kind::kRecord:
    case record::Kind::kDataClass:
      return type->record().name();
    case record::Kind::kEnum:
      return type->enumeration().name();
    case record::Kind::kOpaque:
      return type->opaque_name();
    default:
      return type->display_name();
  }
}

}  // namespace vesk::handler::mcp
