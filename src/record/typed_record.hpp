#pragma once
// Records declared in code: a plain C++ struct plus one field table, built once.
//
//   struct ListCommentsRequest : BaseCommentsRequest {
//     std::optional<std::int64_t> page_size = 30;
//     static const record::RecordType& record_type();
//   };
//
//   const record::RecordType& ListCommentsRequest::record_type() {
//     static const auto type = record::Record<ListCommentsRequest>("ListCommentsRequest")
//         .description("List comment request model.")
//         .base<BaseCommentsRequest>()
//         .field(&ListCommentsRequest::page_size, "page_size", {.default_value = 30, .ge = 1, .le = 100})
//         .build();
//     return *type;
//   }
//
// The table is the one source of validation, JSON output and JSON Schema. A field with a
// default must start with that value in the struct too; build() checks it, so the two
// cannot drift apart.

#include "json/json.hpp"
#include "record/codec.hpp"
#include "record/decode_context.hpp"
#include "record/dynamic_record.hpp"
#include "record/errors.hpp"
#include "record/json_values.hpp"
#include "record/record_type.hpp"
#include "record/schema.hpp"
#include "record/type.hpp"
#include "record/validate.hpp"

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vesk::record {

template <class T>
class Record {
 public:
  explicit Record(std::string name) : builder_(std::move(name)) {}

  Record& description(std::string text) {
    builder_.description(std::move(text));
    return *this;
  }

  // Inherits the fields and checks of a typed base struct that T derives from.
  template <TypedRecord B>
    requires std::is_base_of_v<B, T>
  Record& base() {
    builder_.base(B::record_type().shared_from_this(),
                  [](void* object) -> void* { return static_cast<B*>(static_cast<T*>(object)); });
    return *this;
  }

  // A field backed by a member of T (or of a base of T). The type comes from the member's
  // C++ type unless options.type says otherwise.
  template <class M, class C>
    requires std::is_base_of_v<C, T>
  Record& field(M C::*member, std::string name, FieldOptions options = {}) {
    builder_.field(FieldSpec(std::move(name), Codec<M>::type(), std::move(options)).bound(binding(member)));
    return *this;
  }

  // Makes T a root record whose whole JSON value is this member.
  template <class M, class C>
    requires std::is_base_of_v<C, T>
  Record& root(M C::*member, FieldOptions options = {}) {
    builder_.root(FieldSpec("root", Codec<M>::type(), std::move(options)).bound(binding(member)));
    return *this;
  }

  Record& validator(RecordValidator validator) {
    builder_.validator(std::move(validator));
    return *this;
  }

  // A whole-record check on the typed value, run once every field is valid; it refuses
  // with ValueError. Inherited by derived records like every check.
  Record& check(std::function<void(const T&)> check) {
    auto self = std::make_shared<std::weak_ptr<const RecordType>>();
    selves_.push_back(self);
    RecordValidator v;
    v.mode = RecordValidator::Mode::kAfter;
    v.after = [self, check = std::move(check)](json::Object& values) {
      const auto type = self->lock();
      T object{};
      DecodeContext context;
      type->decode_into(values, &object, context);
      check(object);
    };
    builder_.validator(std::move(v));
    return *this;
  }

  Record& data_class() {
    builder_.data_class();
    return *this;
  }

  [[nodiscard]] RecordTypePtr build() {
    RecordTypePtr type = builder_.build();
    for (const auto& self : selves_) *self = type;
    if constexpr (std::is_default_constructible_v<T>) {
      const T sample{};
      for (const auto& f : type->fields()) {
        if (f.required() || f.binding() == nullptr) continue;
        if (!same_json(f.binding()->encode(&sample), f.make_default())) {
          throw RecordDefinitionError("field '" + f.name() + "' of " + type->name() +
                                      ": the struct's initial value differs from the declared default");
        }
      }
    }
    return type;
  }

 private:
  template <class M, class C>
  static std::shared_ptr<const FieldBinding> binding(M C::*member) {
    auto b = std::make_shared<FieldBinding>();
    b->decode = [member](const json::Value& value, void* object, DecodeContext& context) {
      Codec<M>::decode(value, static_cast<T*>(object)->*member, context);
    };
    b->take = [member](json::Value& value, void* object, DecodeContext& context) {
      take_member(value, static_cast<T*>(object)->*member, context);
    };
    b->encode = [member](const void* object) { return Codec<M>::encode(static_cast<const T*>(object)->*member); };
    return b;
  }

  RecordBuilder builder_;
  std::vector<std::shared_ptr<std::weak_ptr<const RecordType>>> selves_;
};

// The descriptor of a C++ type (std::vector<Item> -> list[Item]).
template <class T>
[[nodiscard]] Type type_of() {
  return Codec<T>::type();
}

// decode into a record made where it is held.
template <TypedRecord T>
void decode_into(const DynamicRecord& record, T& out) {
  DecodeContext context;
  context.files = &record.file_fields();
  T::record_type().decode_into(record.values(), &out, context);
}

// The same from a record handed over for it: the JSON its members keep as it is (lists
// of maps, any values) is taken out of `record`, with the memory it lives in, rather
// than copied. What is left of `record`'s values is unspecified.
template <TypedRecord T>
void take_into(DynamicRecord& record, T& out) {
  DecodeContext context;
  context.files = &record.file_fields();
  T::record_type().take_into(record.values_to_take(), &out, context);
}

// Fills a typed record from a validated record (of T's type or of one with the same
// fields, such as a copy that leaves optional fields out; missing fields take defaults).
template <TypedRecord T>
[[nodiscard]] T decode(const DynamicRecord& record) {
  T out{};
  decode_into(record, out);
  return out;
}

// Validates and fills; throws ValidationError.
template <TypedRecord T>
[[nodiscard]] T from_json(const json::Value& input, const FileParts* files = nullptr) {
  return decode<T>(validate(T::record_type(), input, files));
}

// The JSON form: fields in declaration order (a root record's value for root records).
template <class T>
[[nodiscard]] json::Value to_json(const T& value) {
  return Codec<T>::encode(value);
}

template <TypedRecord T>
[[nodiscard]] json::Value json_schema() {
  return json_schema(T::record_type());
}

}  // namespace vesk::record
