#pragma once
// Field options the Gmail request records share.

#include "record/field.hpp"
#include "record/type.hpp"

#include <string>

namespace vesk::google_mail::requests {

// The request records here write their optional fields with it.
using record::defaults_to_null;

// One of the given texts, or null.
[[nodiscard]] inline record::Type optional_literal(json::Array values) {
  return record::Type::optional(record::Type::literal(std::move(values)));
}

}  // namespace vesk::google_mail::requests
