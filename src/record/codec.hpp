#pragma once
// How C++ member types map to type descriptors and to validated JSON. A record member may
// be: std::string, bool, std::int64_t, double, json::Value (any), json::Object (a bare
// map), json::Array (a bare list), std::optional<T>, std::vector<T>,
// std::vector<std::pair<std::string, T>> (a map from text), std::variant<T...> (a union),
// another typed record, an enumeration with describe_enum, or InputFile. Other member
// types do not compile.

#include "json/json.hpp"
#include "record/decode_context.hpp"
#include "record/enum_spec.hpp"
#include "record/input_file.hpp"
#include "record/record_type.hpp"
#include "record/type.hpp"
#include "record/validate.hpp"

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::record {

// A C++ struct with `static const RecordType& record_type()`.
template <class T>
concept TypedRecord = requires {
  { T::record_type() } -> std::same_as<const RecordType&>;
};

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires(E e) {
  { describe_enum(e) } -> std::same_as<const EnumSpec<E>&>;
};

// Each specialisation offers type(), decode(validated, out, context), encode(value) and
// matches(validated): whether a validated value is of this alternative of a variant.
// Those that can keep a handed-over value rather than copy it also offer
// take(validated, out, context).
template <class T>
struct Codec {
  static_assert(sizeof(T) == 0,
                "no record codec for this member type (integers are std::int64_t, maps are "
                "std::vector<std::pair<std::string, T>> or json::Object)");
};

// Fills `out` from a validated value handed over for it: taken where the member's
// codec can, decoded (copied) otherwise.
template <class T>
void take_member(json::Value& v, T& out, DecodeContext& context) {
  if constexpr (requires { Codec<T>::take(v, out, context); }) {
    Codec<T>::take(v, out, context);
  } else {
    Codec<T>::decode(v, out, context);
  }
}

// Boost.JSON hands a value's memory along only to a value constructed from it:
// assigning to one that lives elsewhere copies. The taker is made anew in its place.
template <class J>
void adopt(J& out, J&& in) noexcept {
  std::destroy_at(&out);
  std::construct_at(&out, std::move(in));
}

template <>
struct Codec<std::string> {
  static Type type() { return Type::str(); }
  static void decode(const json::Value& v, std::string& out, DecodeContext&) { out = v.as_string(); }
  // Copied all the same (the text cannot leave its storage), but then let go:
  // a long text's room in the record's arena goes back at once
  // (ValueArena), rather than stay beside the copy while the route runs.
  static void take(json::Value& v, std::string& out, DecodeContext&) {
    out = v.as_string();
    v.emplace_null();
  }
  static json::Value encode(const std::string& v) { return json::Value(v); }
  static bool matches(const json::Value& v) { return v.is_string(); }
};

template <>
struct Codec<bool> {
  static Type type() { return Type::boolean(); }
  static void decode(const json::Value& v, bool& out, DecodeContext&) { out = v.as_bool(); }
  static json::Value encode(bool v) { return json::Value(v); }
  static bool matches(const json::Value& v) { return v.is_bool(); }
};

template <>
struct Codec<std::int64_t> {
  static Type type() { return Type::integer(); }
  static void decode(const json::Value& v, std::int64_t& out, DecodeContext&) { out = v.to_number<std::int64_t>(); }
  static json::Value encode(std::int64_t v) { return json::Value(v); }
  static bool matches(const json::Value& v) { return v.is_int64(); }
};

template <>
struct Codec<double> {
  static Type type() { return Type::number(); }
  static void decode(const json::Value& v, double& out, DecodeContext&) { out = v.to_number<double>(); }
  static json::Value encode(double v) { return json::Value(v); }
  static bool matches(const json::Value& v) { return v.is_double() || v.is_int64() || v.is_uint64(); }
};

template <>
struct Codec<json::Value> {
  static Type type() { return Type::any(); }
  static void decode(const json::Value& v, json::Value& out, DecodeContext&) { out = v; }
  static void take(json::Value& v, json::Value& out, DecodeContext&) { adopt(out, std::move(v)); }
  static json::Value encode(const json::Value& v) { return v; }
  static bool matches(const json::Value&) { return true; }
};

template <>
struct Codec<json::Object> {
  static Type type() { return Type::map(); }
  static void decode(const json::Value& v, json::Object& out, DecodeContext&) { out = v.as_object(); }
  static void take(json::Value& v, json::Object& out, DecodeContext&) { adopt(out, std::move(v.as_object())); }
  static json::Value encode(const json::Object& v) { return v; }
  static bool matches(const json::Value& v) { return v.is_object(); }
};

template <>
struct Codec<json::Array> {
  static Type type() { return Type::list(); }
  static void decode(const json::Value& v, json::Array& out, DecodeContext&) { out = v.as_array(); }
  static void take(json::Value& v, json::Array& out, DecodeContext&) { adopt(out, std::move(v.as_array())); }
  static json::Value encode(const json::Array& v) { return v; }
  static bool matches(const json::Value& v) { return v.is_array(); }
};

template <>
struct Codec<InputFile> {
  static Type type() { return Type::input_file(); }
  static void decode(const json::Value& v, InputFile& out, DecodeContext& context) {
    if (context.current != nullptr && context.next < context.current->size()) {
      out = context.next_file();
      return;
    }
    // Only the description is at hand (a record check looking at the values).
    const auto& d = v.as_object();
    std::optional<std::string> filename;
    if (const auto* f = d.if_contains("filename"); f && f->is_string()) filename = std::string(f->get_string());
    std::optional<std::int64_t> size;
    if (const auto* s = d.if_contains("size"); s && s->is_int64()) size = s->get_int64();
    Headers headers;
    if (const auto* c = d.if_contains("content_type"); c && c->is_string()) {
      headers.emplace_back("content-type", std::string(c->get_string()));
    }
    out = InputFile(nullptr, std::move(filename), size, std::move(headers));
  }
  static json::Value encode(const InputFile& file) {
    json::Object out;
    out["filename"] = file.filename() ? json::Value(*file.filename()) : json::Value(nullptr);
    const auto content_type = file.content_type();
    out["content_type"] = content_type ? json::Value(*content_type) : json::Value(nullptr);
    out["size"] = file.size() ? json::Value(*file.size()) : json::Value(nullptr);
    return out;
  }
  static bool matches(const json::Value& v) { return v.is_object(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Type type() { return Type::optional(Codec<T>::type()); }
  static void decode(const json::Value& v, std::optional<T>& out, DecodeContext& context) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    T value{};
    Codec<T>::decode(v, value, context);
    out = std::move(value);
  }
  static void take(json::Value& v, std::optional<T>& out, DecodeContext& context) {
    out.reset();
    if (!v.is_null()) take_member(v, out.emplace(), context);
  }
  static json::Value encode(const std::optional<T>& v) { return v ? Codec<T>::encode(*v) : json::Value(nullptr); }
  static bool matches(const json::Value& v) { return v.is_null() || Codec<T>::matches(v); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Type type() { return Type::list(Codec<T>::type()); }
  static void decode(const json::Value& v, std::vector<T>& out, DecodeContext& context) {
    const auto& items = v.as_array();
    out.clear();
    out.reserve(items.size());
    for (const auto& item : items) Codec<T>::decode(item, out.emplace_back(), context);
  }
  static void take(json::Value& v, std::vector<T>& out, DecodeContext& context) {
    auto& items = v.as_array();
    out.clear();
    out.reserve(items.size());
    for (auto& item : items) take_member(item, out.emplace_back(), context);
  }
  static json::Value encode(const std::vector<T>& v) {
    json::Array out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(Codec<T>::encode(item));
    return out;
  }
  static bool matches(const json::Value& v) { return v.is_array(); }
};

template <class T>
struct Codec<std::vector<std::pair<std::string, T>>> {
  using Map = std::vector<std::pair<std::string, T>>;
  static Type type() { return Type::map(Type::str(), Codec<T>::type()); }
  static void decode(const json::Value& v, Map& out, DecodeContext& context) {
    out.clear();
    for (const auto& item : v.as_object()) {
      T value{};
      Codec<T>::decode(item.value(), value, context);
      out.emplace_back(std::string(item.key()), std::move(value));
    }
  }
  static json::Value encode(const Map& v) {
    json::Object out;
    for (const auto& [key, value] : v) out[key] = Codec<T>::encode(value);
    return out;
  }
  static bool matches(const json::Value& v) { return v.is_object(); }
};

template <TypedRecord T>
struct Codec<T> {
  static Type type() { return Type::record(T::record_type().shared_from_this()); }
  static void decode(const json::Value& v, T& out, DecodeContext&) {
    const RecordType& type = T::record_type();
    DecodeContext nested;
    if (type.is_root()) {
      type.root_field().binding()->decode(v, &out, nested);
    } else {
      type.decode_into(v.as_object(), &out, nested);
    }
  }
  static void take(json::Value& v, T& out, DecodeContext&) {
    const RecordType& type = T::record_type();
    DecodeContext nested;
    const FieldBinding* root = type.is_root() ? type.root_field().binding() : nullptr;
    if (root != nullptr && root->take) {
      root->take(v, &out, nested);
    } else if (root != nullptr) {
      root->decode(v, &out, nested);
    } else {
      type.take_into(v.as_object(), &out, nested);
    }
  }
  static json::Value encode(const T& v) { return T::record_type().encode(&v); }
  // Records that carry literal fields (the tag of a discriminated union) are told apart
  // by them; others by validating the value against the record.
  static bool matches(const json::Value& v) {
    const RecordType& record = T::record_type();
    if (!record.is_root() && v.is_object()) {
      bool tagged = false;
      for (const auto& f : record.fields()) {
        if (f.type().kind() != Kind::kLiteral) continue;
        tagged = true;
        const auto* given = v.get_object().if_contains(f.name());
        if (given == nullptr) return false;
        bool found = false;
        for (const auto& allowed : f.type().literal_values()) found = found || allowed == *given;
        if (!found) return false;
      }
      if (tagged) return true;
    }
    return conforms(type(), v);
  }
};

template <DescribedEnum E>
struct Codec<E> {
  static const EnumSpec<E>& spec() { return describe_enum(E{}); }
  static Type type() { return Type::enumeration(spec().type()); }
  static void decode(const json::Value& v, E& out, DecodeContext&) { out = spec().value(v.as_string()); }
  static json::Value encode(E v) { return json::Value(spec().text(v)); }
  static bool matches(const json::Value& v) {
    return v.is_string() && spec().type()->find(v) != nullptr;
  }
};

template <class... Ts>
struct Codec<std::variant<Ts...>> {
  using Variant = std::variant<Ts...>;
  static Type type() { return Type::union_of({Codec<Ts>::type()...}); }
  // The first alternative the validated value matches.
  static void decode(const json::Value& v, Variant& out, DecodeContext& context) {
    const bool done = (try_one<Ts>(v, out, context) || ...);
    if (!done) throw std::invalid_argument("value fits no alternative of " + type().display_name());
  }
  static json::Value encode(const Variant& v) {
    return std::visit([](const auto& alternative) {
      return Codec<std::decay_t<decltype(alternative)>>::encode(alternative);
    }, v);
  }
  static bool matches(const json::Value& v) { return (Codec<Ts>::matches(v) || ...); }

 private:
  template <class A>
  static bool try_one(const json::Value& v, Variant& out, DecodeContext& context) {
    if (!Codec<A>::matches(v)) return false;
    A value{};
    Codec<A>::decode(v, value, context);
    out = std::move(value);
    return true;
  }
};

}  // namespace vesk::record
