#include "common/dict.hpp"

#include <utility>
#include <vector>

namespace vesk::common {

json::Object combine_dict_recursive(const json::Object& dict1, const json::Object& dict2) {
  json::Object result = dict1;
  // Maps nest as deep as the data does (styles in an outside answer, say):
  // the pairs still to merge are kept in a list of our own, not on the stack.
  std::vector<std::pair<json::Object*, const json::Object*>> pending{{&result, &dict2}};
  std::vector<const json::Object::value_type*> both_maps;
  while (!pending.empty()) {
    auto [into, from] = pending.back();
    pending.pop_back();
    both_maps.clear();
    for (const auto& entry : *from) {
      const json::Value* existing = into->if_contains(entry.key());
      if (existing == nullptr) {
        into->emplace(entry.key(), entry.value());
      } else if (existing->is_object() && entry.value().is_object()) {
        both_maps.push_back(&entry);
      }
    }
    // Taken once `into` has all its keys: adding one may move its values.
    for (const auto* entry : both_maps) {
      pending.emplace_back(&into->at(entry->key()).get_object(), &entry->value().get_object());
    }
  }
  return result;
}

}  // namespace vesk::common
