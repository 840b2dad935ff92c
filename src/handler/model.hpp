#pragma once
// The base of request records whose answers the caller may trim: `response_fields` keeps
// the named parts of the answer data, `response_filters` keeps the items that pass typed
// filters. Neither changes what is asked of the outside service.

#include "filter/filters.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vesk::record {
class RecordType;
}  // namespace vesk::record

namespace vesk::handler {

// Derived records declare .base<BaseRequestModel>() so these two fields come first.
// Request records that must not be post-processed use the plain record base instead.
struct BaseRequestModel {
  std::optional<std::vector<std::string>> response_fields;
  std::optional<std::vector<filter::CustomFieldFilter>> response_filters;

  static const record::RecordType& record_type();
};

}  // namespace vesk::handler
