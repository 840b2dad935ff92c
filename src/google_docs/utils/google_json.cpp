#include "google_docs/utils/google_json.hpp"

#include "host/errors.hpp"

namespace vesk::google_docs {
namespace {

[[noreturn]] void malformed(std::string_view key, std::string_view problem) {
  throw host::VeskException("Google answered a document " + std::string(problem) + " \"" + std::string(key) + "\"",
                            502);
}

}  // namespace

const json::Value& required_member(const json::Object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr) malformed(key, "without");
  return *value;
}

const json::Object& required_object(const json::Object& object, std::string_view key) {
  const auto* value = required_member(object, key).if_object();
  if (value == nullptr) malformed(key, "with a malformed");
  return *value;
}

const json::Array& required_array(const json::Object& object, std::string_view key) {
  const auto* value = required_member(object, key).if_array();
  if (value == nullptr) malformed(key, "with a malformed");
  return *value;
}

std::string required_string(const json::Object& object, std::string_view key) {
  const auto* value = required_member(object, key).if_string();
  if (value == nullptr) malformed(key, "with a malformed");
  return std::string(*value);
}

const json::Object& as_object(const json::Value& value, std::string_view what) {
  const auto* object = value.if_object();
  if (object == nullptr) malformed(what, "with a malformed");
  return *object;
}

const json::Object& object_or_empty(const json::Object& object, std::string_view key) {
  static const json::Object kEmpty;
  const auto* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return kEmpty;
  return as_object(*value, key);
}

const json::Array& array_or_empty(const json::Object& object, std::string_view key) {
  static const json::Array kEmpty;
  const auto* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return kEmpty;
  const auto* array = value->if_array();
  if (array == nullptr) malformed(key, "with a malformed");
  return *array;
}

std::int64_t int_or(const json::Object& object, std::string_view key, std::int64_t fallback) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return fallback;
  if (const auto* i = value->if_int64()) return *i;
  if (const auto* u = value->if_uint64()) return static_cast<std::int64_t>(*u);
  malformed(key, "with a malformed");
}

}  // namespace vesk::google_docs
