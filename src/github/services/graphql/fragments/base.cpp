#include "github/services/graphql/fragments/base.hpp"

namespace vesk::github {

void put_timestamps(json::Object& out, const json::Value& node,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  for (const auto& [key, field] : pairs) {
    const json::Value* value = member(&node, key);
    if (is_set(value)) out[field] = *value;
  }
}

}  // namespace vesk::github
