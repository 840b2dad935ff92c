#include "common/dict.hpp"

namespace vesk::common {

json::Object combine_dict_recursive(const json::Object& dict1, const json::Object& dict2) {
  json::Object result = dict1;
  for (const auto& entry : dict2) {
    json::Value* existing = result.if_contains(entry.key());
    if (existing == nullptr) {
      result.emplace(entry.key(), entry.value());
    } else if (existing->is_object() && entry.value().is_object()) {
      *existing = combine_dict_recursive(existing->get_object(), entry.value().get_object());
    }
  }
  return result;
}

}  // namespace vesk::common
