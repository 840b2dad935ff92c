#pragma once
// Type descriptors: what a field, parameter or answer holds. Built once, shared, never
// changed. Validation, JSON Schema, the route catalogue and the MCP tool builder read
// these descriptors only, so a type made at run time behaves like one declared in code.

#include "json/json.hpp"
#include "record/enum_type.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vesk::record {

class RecordType;
using RecordTypePtr = std::shared_ptr<const RecordType>;

// How deeply types may nest (Type::depth). Validating a value, writing a schema and naming
// a type recurse per level, at several times the stack a level of a JSON value costs, so
// types get a share of the bound on values.
inline constexpr std::size_t kMaxTypeDepth = json::kMaxDepth / 8;

enum class Kind : std::uint8_t {
  kStr,
  kInt,
  kFloat,
  kBool,
  kBytes,
  kNull,
  kAny,
  kList,        // args: none (a bare list) or the item type
  kMap,         // args: none (a bare map) or the key and value types
  kTuple,       // args: the positions; none for a bare tuple
  kUnion,       // args: the members, flattened and without repeats
  kEnum,
  kLiteral,     // one of a few fixed JSON values
  kRecord,
  kDataClass,   // a plain class with typed fields: validated like a record, described apart
  kInputFile,   // an uploaded file
  kOpaque,      // a class with no JSON form, known by its name only
};

class Type {
 public:
  // The unconstrained type (Any).
  Type();

  [[nodiscard]] static Type str();
  [[nodiscard]] static Type integer();
  [[nodiscard]] static Type number();
  [[nodiscard]] static Type boolean();
  [[nodiscard]] static Type bytes();
  [[nodiscard]] static Type null();
  [[nodiscard]] static Type any();
  [[nodiscard]] static Type list();
  [[nodiscard]] static Type list(Type item);
  [[nodiscard]] static Type map();
  [[nodiscard]] static Type map(Type key, Type value);
  [[nodiscard]] static Type tuple(std::vector<Type> items);
  // Nested plain unions are flattened and repeats dropped (first place kept); a single
  // remaining member is that member. Throws RecordDefinitionError for no members.
  [[nodiscard]] static Type union_of(std::vector<Type> members);
  // union_of({type, null}).
  [[nodiscard]] static Type optional(Type type);
  // A union of records chosen by the text of one member. Every member record must declare
  // `property` as a literal of text values; no value may select two members.
  [[nodiscard]] static Type discriminated_union(std::vector<Type> members, std::string property);
  [[nodiscard]] static Type enumeration(EnumTypePtr type);
  [[nodiscard]] static Type literal(json::Array values);
  // A record, or a data class when the record type was built as one.
  [[nodiscard]] static Type record(RecordTypePtr type);
  [[nodiscard]] static Type input_file();
  // A class that has no JSON form ("Request", "BackgroundTasks", "type", "object" ...).
  [[nodiscard]] static Type opaque(std::string name);

  [[nodiscard]] Kind kind() const noexcept;
  [[nodiscard]] const std::vector<Type>& args() const noexcept;
  // For kRecord and kDataClass.
  [[nodiscard]] const RecordType& record() const;
  [[nodiscard]] const RecordTypePtr& record_ptr() const;
  // For kEnum.
  [[nodiscard]] const EnumType& enumeration() const;
  [[nodiscard]] const EnumTypePtr& enumeration_ptr() const;
  // For kLiteral.
  [[nodiscard]] const json::Array& literal_values() const;
  // For kOpaque.
  [[nodiscard]] const std::string& opaque_name() const;
  // For discriminated unions: the deciding property, else empty.
  [[nodiscard]] const std::string& discriminator() const;
  // For discriminated unions: (tag text, index of the member) in member order.
  [[nodiscard]] const std::vector<std::pair<std::string, std::size_t>>& tags() const;

  [[nodiscard]] bool is_discriminated() const noexcept;
  // Null itself or a union that admits null.
  [[nodiscard]] bool is_nullable() const noexcept;
  // A union with exactly two members, the second being null (Optional[X]).
  [[nodiscard]] bool is_optional() const noexcept;
  // The type without its null member (itself when it admits no null).
  [[nodiscard]] Type without_null() const;

  // The type written as the record library names it: str, list[int], Optional[Foo],
  // dict[str, Any], Union[int, str], Literal['a']. Used in generic titles and union errors.
  [[nodiscard]] std::string display_name() const;

  // Levels of types a value of this type nests through, records' fields included: 1 for
  // a leaf, 2 for list[int] or a record of plain fields. Building a type deeper than
  // kMaxTypeDepth throws RecordDefinitionError (types built from outside schemas included).
  [[nodiscard]] std::size_t depth() const noexcept;

  // True when `pred` holds for this type or any type argument at any depth; the fields of
  // records are not entered.
  [[nodiscard]] bool any_of(const std::function<bool(const Type&)>& pred) const;

  // Structural equality; records and enumerations are equal when they are the same type.
  friend bool operator==(const Type& a, const Type& b) noexcept;

 private:
  struct Node;
  explicit Type(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

}  // namespace vesk::record
