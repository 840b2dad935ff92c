#pragma once
// Record types: a name, a description, ordered fields (inherited ones first) and
// whole-record checks. Declared in code through a typed record (typed_record.hpp) or built
// at run time with RecordBuilder; both are validated and described by the same code.

#include "json/json.hpp"
#include "record/field.hpp"
#include "record/type.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::record {

struct DecodeContext;

// A check of a whole record. After-mode checks run once every field is valid and see the
// validated values (in field order; they may change them); before-mode checks see the raw
// input. Either refuses with ValueError.
struct RecordValidator {
  enum class Mode { kBefore, kAfter };
  Mode mode = Mode::kAfter;
  std::function<void(json::Object&)> after;
  std::function<void(json::Value&)> before;
};

class RecordType : public std::enable_shared_from_this<RecordType> {
 public:
  // The title of the record's JSON Schema and of its validation errors.
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] const std::optional<std::string>& description() const noexcept { return description_; }
  [[nodiscard]] const std::vector<FieldSpec>& fields() const noexcept { return fields_; }
  [[nodiscard]] const FieldSpec* field(std::string_view name) const noexcept;
  [[nodiscard]] const std::vector<std::shared_ptr<const RecordValidator>>& validators() const noexcept {
    return validators_;
  }
  [[nodiscard]] const std::vector<RecordTypePtr>& bases() const noexcept { return bases_; }
  // This type, or one of its bases at any depth, is `other`.
  [[nodiscard]] bool derives_from(const RecordType& other) const noexcept;

  // A record whose whole JSON value is its one field "root".
  [[nodiscard]] bool is_root() const noexcept { return root_; }
  [[nodiscard]] const FieldSpec& root_field() const;
  // A plain data class (every field required, described without defaults).
  [[nodiscard]] bool is_data_class() const noexcept { return data_class_; }
  // Every field is backed by a C++ member.
  [[nodiscard]] bool is_bound() const noexcept { return bound_; }

  // Typed records: fill a C++ object from validated values (fields missing from `values`
  // take their defaults), and write one out in field order.
  void decode_into(const json::Object& values, void* object, DecodeContext& context) const;
  // The same from values handed over for it: members that keep JSON as it is take
  // theirs (with the memory it lives in) instead of copying it. What is left of
  // `values` is unspecified.
  void take_into(json::Object& values, void* object, DecodeContext& context) const;
  [[nodiscard]] json::Value encode(const void* object) const;

 private:
  friend class RecordBuilder;
  RecordType() = default;
  void decode_or_take(json::Object& values, void* object, DecodeContext& context, bool take) const;

  std::string name_;
  std::optional<std::string> description_;
  std::vector<FieldSpec> fields_;
  std::vector<std::shared_ptr<const RecordValidator>> validators_;
  std::vector<RecordTypePtr> bases_;
  bool root_ = false;
  bool data_class_ = false;
  bool bound_ = false;
};

class RecordBuilder {
 public:
  // Turns a pointer to the derived C++ object into one to the base's object.
  using Upcast = void* (*)(void*);

  explicit RecordBuilder(std::string name);

  RecordBuilder& description(std::string text);
  // Inherits the base's fields and checks. With several bases the fields are merged the
  // way class inheritance orders them: the last base's fields first, then the earlier
  // bases' new ones. `upcast` (typed records) rebinds the inherited members.
  RecordBuilder& base(RecordTypePtr base, Upcast upcast = nullptr);
  // Appends a field; a field named like an inherited one replaces it in its place.
  RecordBuilder& field(FieldSpec spec);
  RecordBuilder& field(std::string name, Type type, FieldOptions options = {});
  // Makes a root record: its one field "root" is the record's whole value.
  RecordBuilder& root(Type type, FieldOptions options = {});
  RecordBuilder& root(FieldSpec spec);
  RecordBuilder& validator(RecordValidator validator);
  RecordBuilder& data_class();

  // Throws RecordDefinitionError for a root record with bases or other fields.
  [[nodiscard]] RecordTypePtr build();

 private:
  std::string name_;
  std::optional<std::string> description_;
  std::vector<std::pair<RecordTypePtr, Upcast>> bases_;
  std::vector<FieldSpec> fields_;
  std::vector<std::shared_ptr<const RecordValidator>> validators_;
  bool root_ = false;
  bool data_class_ = false;
};

}  // namespace vesk::record
