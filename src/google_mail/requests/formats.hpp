#pragma once
// Field options the Gmail request records share.

#include "record/field.hpp"
#include "record/type.hpp"

#include <string>

namespace vesk::google_mail::requests {

// Optional, default null, with this description.
[[nodiscard]] inline record::FieldOptions absent(std::string description) {
  return {.default_value = nullptr, .description = std::move(description)};
}

// One of the given texts, or null.
[[nodiscard]] inline record::Type optional_literal(json::Array values) {
  return record::Type::optional(record::Type::literal(std::move(values)));
}

}  // namespace vesk::google_mail::requests
