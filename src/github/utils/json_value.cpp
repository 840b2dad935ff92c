#include "github/utils/json_value.hpp"

namespace vesk::github {

bool is_set(const json::Value* v) noexcept {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_bool()) return v->get_bool();
  if (v->is_string()) return !v->get_string().empty();
  if (v->is_array()) return !v->get_array().empty();
  if (v->is_object()) return !v->get_object().empty();
  if (v->is_int64()) return v->get_int64() != 0;
  if (v->is_uint64()) return v->get_uint64() != 0;
  if (v->is_double()) return v->get_double() != 0.0;
  return true;
}

const json::Value* member(const json::Value* object, std::string_view key) noexcept {
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->get_object().if_contains(key);
}

json::Value member_or(const json::Value& object, std::string_view key, json::Value fallback) {
  const json::Value* v = member(&object, key);
  return v != nullptr ? *v : fallback;
}

}  // namespace vesk::github
