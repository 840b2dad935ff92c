#include "record/field.hpp"

#include "record/errors.hpp"
#include "record/title.hpp"
#include "record/validate.hpp"

namespace vesk::record {
namespace {

Type with_discriminator(const Type& type, const std::string& property) {
  if (type.kind() != Kind::kUnion || type.is_discriminated()) {
    throw RecordDefinitionError("a discriminator needs a union of records, not " + type.display_name());
  }
  std::vector<Type> members;
  bool nullable = false;
  for (const auto& member : type.args()) {
    if (member.kind() == Kind::kNull) {
      nullable = true;
    } else {
      members.push_back(member);
    }
  }
  Type chosen = Type::discriminated_union(std::move(members), property);
  return nullable ? Type::union_of({chosen, Type::null()}) : chosen;
}

}  // namespace

FieldSpec::FieldSpec(std::string name, Type type, FieldOptions options)
    : name_(std::move(name)), type_(options.type.value_or(std::move(type))), options_(std::move(options)) {
  if (name_.empty()) throw RecordDefinitionError("a field needs a name");
  if (options_.discriminator) type_ = with_discriminator(type_, *options_.discriminator);
  if (options_.default_value && options_.default_factory) {
    throw RecordDefinitionError("field '" + name_ + "' has both a default value and a default factory");
  }
  if (options_.default_value) {
    // Defaults are not checked against the type (a text field may default to null), but
    // one that fits is held in the type's form.
    try {
      normalized_default_ = validate_value(type_, *options_.default_value);
    } catch (const ValidationError&) {
      normalized_default_ = *options_.default_value;
    }
  }
}

std::string FieldSpec::title() const { return options_.title ? *options_.title : field_title(name_); }

json::Value FieldSpec::make_default() const {
  if (options_.default_factory) return options_.default_factory();
  if (normalized_default_) return *normalized_default_;
  throw std::logic_error("field '" + name_ + "' is required and has no default");
}

FieldSpec FieldSpec::bound(std::shared_ptr<const FieldBinding> binding) const {
  FieldSpec copy = *this;
  copy.binding_ = std::move(binding);
  return copy;
}

}  // namespace vesk::record
