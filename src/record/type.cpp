#include "record/type.hpp"

#include "record/errors.hpp"
#include "record/json_values.hpp"
#include "record/record_type.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vesk::record {

struct Type::Node {
  Kind kind = Kind::kAny;
  std::vector<Type> args;
  RecordTypePtr record;
  EnumTypePtr enumeration;
  json::Array literals;
  std::string name;  // opaque class name, or the discriminating property of a union
  std::vector<std::pair<std::string, std::size_t>> tags;
  std::size_t depth = 1;
};

namespace {

// One level above the deepest of `inner`, refused beyond the bound on nesting.
std::size_t depth_above(const std::vector<Type>& inner, std::size_t below = 0) {
  for (const auto& type : inner) below = std::max(below, type.depth());
  if (below + 1 > kMaxTypeDepth) {
    throw RecordDefinitionError("a type may nest at most " + std::to_string(kMaxTypeDepth) + " levels deep");
  }
  return below + 1;
}

}  // namespace

// The leaves are shared: most descriptors are built from them.
#define VESK_LEAF(fn, leaf_kind)                              \
  Type Type::fn() {                                           \
    static const auto node = [] {                             \
      auto n = std::make_shared<Node>();                      \
      n->kind = leaf_kind;                                    \
      return std::shared_ptr<const Node>(std::move(n));       \
    }();                                                      \
    return Type(node);                                        \
  }
VESK_LEAF(str, Kind::kStr)
VESK_LEAF(integer, Kind::kInt)
VESK_LEAF(number, Kind::kFloat)
VESK_LEAF(boolean, Kind::kBool)
VESK_LEAF(bytes, Kind::kBytes)
VESK_LEAF(null, Kind::kNull)
VESK_LEAF(any, Kind::kAny)
VESK_LEAF(list, Kind::kList)
VESK_LEAF(map, Kind::kMap)
VESK_LEAF(input_file, Kind::kInputFile)
#undef VESK_LEAF

Type::Type() : Type(any()) {}

Type Type::list(Type item) {
  auto node = std::make_shared<Node>();
  node->kind = Kind::kList;
  node->args.push_back(std::move(item));
  node->depth = depth_above(node->args);
  return Type(std::move(node));
}

Type Type::map(Type key, Type value) {
  auto node = std::make_shared<Node>();
  node->kind = Kind::kMap;
  node->args = {std::move(key), std::move(value)};
  node->depth = depth_above(node->args);
  return Type(std::move(node));
}

Type Type::tuple(std::vector<Type> items) {
  auto node = std::make_shared<Node>();
  node->kind = Kind::kTuple;
  node->args = std::move(items);
  node->depth = depth_above(node->args);
  return Type(std::move(node));
}

Type Type::union_of(std::vector<Type> members) {
  std::vector<Type> flat;
  flat.reserve(members.size());
  auto add = [&flat](const Type& t) {
    for (const auto& seen : flat) {
      if (seen == t) return;
    }
    flat.push_back(t);
  };
  for (const auto& member : members) {
    if (member.kind() == Kind::kUnion && !member.is_discriminated()) {
      for (const auto& inner : member.args()) add(inner);
    } else {
      add(member);
    }
  }
  if (flat.empty()) throw RecordDefinitionError("a union needs at least one member");
  if (flat.size() == 1) return flat.front();
  auto node = std::make_shared<Node>();
  node->kind = Kind::kUnion;
  node->args = std::move(flat);
  node->depth = depth_above(node->args);
  return Type(std::move(node));
}

Type Type::optional(Type type) { return union_of({std::move(type), null()}); }

Type Type::discriminated_union(std::vector<Type> members, std::string property) {
  if (members.empty()) throw RecordDefinitionError("a discriminated union needs at least one member");
  auto node = std::make_shared<Node>();
  node->kind = Kind::kUnion;
  node->name = property;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Type& member = members[i];
    if (member.kind() != Kind::kRecord) {
      throw RecordDefinitionError("discriminated union member " + member.display_name() + " is not a record");
    }
    const RecordType& record = member.record();
    const FieldSpec* field = record.is_root() ? nullptr : record.field(property);
    if (field == nullptr || field->type().kind() != Kind::kLiteral) {
      throw RecordDefinitionError("record " + record.name() + " has no literal field '" + property + "'");
    }
    for (const auto& value : field->type().literal_values()) {
      if (!value.is_string()) {
        throw RecordDefinitionError("field '" + property + "' of " + record.name() + " must hold text values");
      }
      std::string tag(value.get_string());
      for (const auto& existing : node->tags) {
        if (existing.first == tag) throw RecordDefinitionError("tag '" + tag + "' selects two union members");
      }
      node->tags.emplace_back(std::move(tag), i);
    }
  }
  node->args = std::move(members);
  node->depth = depth_above(node->args);
  return Type(std::move(node));
}

Type Type::enumeration(EnumTypePtr type) {
  if (!type) throw RecordDefinitionError("enumeration type is null");
  auto node = std::make_shared<Node>();
  node->kind = Kind::kEnum;
  node->enumeration = std::move(type);
  return Type(std::move(node));
}

Type Type::literal(json::Array values) {
  if (values.empty()) throw RecordDefinitionError("a literal type needs at least one value");
  auto node = std::make_shared<Node>();
  node->kind = Kind::kLiteral;
  node->literals = std::move(values);
  return Type(std::move(node));
}

Type Type::record(RecordTypePtr type) {
  if (!type) throw RecordDefinitionError("record type is null");
  auto node = std::make_shared<Node>();
  node->kind = type->is_data_class() ? Kind::kDataClass : Kind::kRecord;
  std::size_t fields = 0;
  for (const auto& field : type->fields()) fields = std::max(fields, field.type().depth());
  node->depth = depth_above({}, fields);
  node->record = std::move(type);
  return Type(std::move(node));
}

Type Type::opaque(std::string name) {
  auto node = std::make_shared<Node>();
  node->kind = Kind::kOpaque;
  node->name = std::move(name);
  return Type(std::move(node));
}

Kind Type::kind() const noexcept { return node_->kind; }
std::size_t Type::depth() const noexcept { return node_->depth; }
const std::vector<Type>& Type::args() const noexcept { return node_->args; }

const RecordType& Type::record() const { return *record_ptr(); }
const RecordTypePtr& Type::record_ptr() const {
  if (!node_->record) throw std::logic_error("type " + display_name() + " is not a record");
  return node_->record;
}
const EnumType& Type::enumeration() const { return *enumeration_ptr(); }
const EnumTypePtr& Type::enumeration_ptr() const {
  if (!node_->enumeration) throw std::logic_error("type " + display_name() + " is not an enumeration");
  return node_->enumeration;
}
const json::Array& Type::literal_values() const { return node_->literals; }
const std::string& Type::opaque_name() const { return node_->name; }
const std::string& Type::discriminator() const {
  static const std::string none;
  return node_->kind == Kind::kUnion ? node_->name : none;
}
const std::vector<std::pair<std::string, std::size_t>>& Type::tags() const { return node_->tags; }

bool Type::is_discriminated() const noexcept { return node_->kind == Kind::kUnion && !node_->name.empty(); }

bool Type::is_nullable() const noexcept {
  if (node_->kind == Kind::kNull) return true;
  if (node_->kind != Kind::kUnion) return false;
  for (const auto& member : node_->args) {
    if (member.kind() == Kind::kNull) return true;
  }
  return false;
}

bool Type::is_optional() const noexcept {
  return node_->kind == Kind::kUnion && !is_discriminated() && node_->args.size() == 2 &&
         node_->args[1].kind() == Kind::kNull;
}

Type Type::without_null() const {
  if (node_->kind != Kind::kUnion || is_discriminated() || !is_nullable()) return *this;
  std::vector<Type> rest;
  for (const auto& member : node_->args) {
    if (member.kind() != Kind::kNull) rest.push_back(member);
  }
  return union_of(std::move(rest));
}

namespace {

std::string joined(const std::vector<Type>& types) {
  std::string text;
  for (const auto& t : types) {
    if (!text.empty()) text += ", ";
    text += t.display_name();
  }
  return text;
}

}  // namespace

std::string Type::display_name() const {
  const auto& args = node_->args;
  switch (node_->kind) {
    case Kind::kStr: return "str";
    case Kind::kInt: return "int";
    case Kind::kFloat: return "float";
    case Kind::kBool: return "bool";
    case Kind::kBytes: return "bytes";
    case Kind::kNull: return "None";
    case Kind::kAny: return "Any";
    case Kind::kList: return args.empty() ? "list" : "list[" + joined(args) + "]";
    case Kind::kMap: return args.empty() ? "dict" : "dict[" + joined(args) + "]";
    case Kind::kTuple: return args.empty() ? "tuple" : "tuple[" + joined(args) + "]";
    case Kind::kUnion:
      if (is_optional()) return "Optional[" + args[0].display_name() + "]";
      return "Union[" + joined(args) + "]";
    case Kind::kEnum: return node_->enumeration->name();
    case Kind::kLiteral: {
      std::string text;
      for (const auto& value : node_->literals) {
        if (!text.empty()) text += ", ";
        text += repr(value);
      }
      return "Literal[" + text + "]";
    }
    case Kind::kRecord:
    case Kind::kDataClass: return node_->record->name();
    case Kind::kInputFile: return "InputFile";
    case Kind::kOpaque: return node_->name;
  }
  return "Any";
}

bool Type::any_of(const std::function<bool(const Type&)>& pred) const {
  if (pred(*this)) return true;
  for (const auto& arg : node_->args) {
    if (arg.any_of(pred)) return true;
  }
  return false;
}

bool operator==(const Type& a, const Type& b) noexcept {
  if (a.node_ == b.node_) return true;
  const auto& x = *a.node_;
  const auto& y = *b.node_;
  if (x.kind != y.kind) return false;
  switch (x.kind) {
    case Kind::kRecord:
    case Kind::kDataClass: return x.record == y.record;
    case Kind::kEnum: return x.enumeration == y.enumeration;
    case Kind::kOpaque: return x.name == y.name;
    case Kind::kLiteral: return same_json(json::Value(x.literals), json::Value(y.literals));
    default: break;
  }
  if (x.name != y.name || x.args.size() != y.args.size()) return false;
  for (std::size_t i = 0; i < x.args.size(); ++i) {
    if (!(x.args[i] == y.args[i])) return false;
  }
  return true;
}

}  // namespace vesk::record
