#pragma once
// One field of a record: its name, type, default and the documentation and checks that
// travel with it.

#include "json/json.hpp"
#include "record/type.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::record {

struct DecodeContext;

// A check of one field's value. After-mode checks see the value once it has its type and
// may change it; before-mode checks see the raw input. Either refuses with ValueError.
struct FieldValidator {
  enum class Mode { kBefore, kAfter };
  Mode mode = Mode::kAfter;
  std::function<void(json::Value&)> check;
};

[[nodiscard]] inline FieldValidator after(std::function<void(json::Value&)> check) {
  return {FieldValidator::Mode::kAfter, std::move(check)};
}
[[nodiscard]] inline FieldValidator before(std::function<void(json::Value&)> check) {
  return {FieldValidator::Mode::kBefore, std::move(check)};
}

// Everything a field may declare besides its name and type. Meant for designated
// initialisers: {.default_value = 30, .description = "...", .ge = 1, .le = 100}.
// A field with neither a default value nor a default factory is required.
struct FieldOptions {
  // Shown in the JSON Schema; each record gets its own copy.
  std::optional<json::Value> default_value;
  // A fresh value per record; not shown in the JSON Schema.
  std::function<json::Value()> default_factory;
  std::optional<std::string> description;
  // Each element is one example value.
  std::optional<json::Array> examples;
  // The schema title; by default the field name title-cased ("page_size" -> "Page Size").
  std::optional<std::string> title;
  // Bounds of numbers, and lengths of texts (in characters) and lists (in items). They
  // apply to the value when it is not null.
  std::optional<json::Value> gt, ge, lt, le;
  std::optional<std::size_t> min_length, max_length;
  // Replaces the type a typed record infers from the C++ member.
  std::optional<Type> type;
  // Makes a union of records (optionally with null) a discriminated one.
  std::optional<std::string> discriminator;
  std::vector<FieldValidator> validators;
};

// An optional field: null unless the input gives it, documented with `description`.
[[nodiscard]] inline FieldOptions defaults_to_null(std::string description) {
  return {.default_value = nullptr, .description = std::move(description)};
}

// How a typed record moves a field between validated JSON and its C++ member.
struct FieldBinding {
  std::function<void(const json::Value&, void* object, DecodeContext&)> decode;
  // The same from a value handed over for it, which the member may take (none: decode).
  std::function<void(json::Value&, void* object, DecodeContext&)> take;
  std::function<json::Value(const void* object)> encode;
};

class FieldSpec {
 public:
  FieldSpec(std::string name, Type type, FieldOptions options = {});

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const Type& type() const noexcept { return type_; }
  [[nodiscard]] const FieldOptions& options() const noexcept { return options_; }
  [[nodiscard]] bool required() const noexcept { return !options_.default_value && !options_.default_factory; }
  [[nodiscard]] std::string title() const;
  // A fresh default value; only for fields that are not required.
  [[nodiscard]] json::Value make_default() const;
  [[nodiscard]] const FieldBinding* binding() const noexcept { return binding_.get(); }
  [[nodiscard]] const std::shared_ptr<const FieldBinding>& binding_ptr() const noexcept { return binding_; }

  // The same field backed by a C++ member.
  [[nodiscard]] FieldSpec bound(std::shared_ptr<const FieldBinding> binding) const;

 private:
  std::string name_;
  Type type_;
  FieldOptions options_;
  // The default as the type holds it (5 becomes 5.0 in a float field); the schema shows
  // the default as declared.
  std::optional<json::Value> normalized_default_;
  std::shared_ptr<const FieldBinding> binding_;
};

}  // namespace vesk::record
