#include "record/record_type.hpp"

#include "record/decode_context.hpp"
#include "record/errors.hpp"

#include <algorithm>
#include <stdexcept>

namespace vesk::record {

const FieldSpec* RecordType::field(std::string_view name) const noexcept {
  for (const auto& f : fields_) {
    if (f.name() == name) return &f;
  }
  return nullptr;
}

const FieldSpec& RecordType::root_field() const {
  if (!root_) throw std::logic_error("record " + name_ + " is not a root record");
  return fields_.front();
}

bool RecordType::derives_from(const RecordType& other) const noexcept {
  if (this == &other) return true;
  return std::any_of(bases_.begin(), bases_.end(), [&other](const RecordTypePtr& b) { return b->derives_from(other); });
}

namespace {

// Validated values are in field order: a field's value is nearly always in its own
// place, found without a search by name.
template <class Values>
auto* field_value(Values& values, std::size_t i, const std::string& name) {
  if (i < values.size() && values.begin()[i].key() == name) return &values.begin()[i].value();
  return values.if_contains(name);
}

}  // namespace

void RecordType::decode_into(const json::Object& values, void* object, DecodeContext& context) const {
  // Read only: decode_or_take leaves the values as they are when told not to take.
  decode_or_take(const_cast<json::Object&>(values), object, context, false);
}

void RecordType::take_into(json::Object& values, void* object, DecodeContext& context) const {
  decode_or_take(values, object, context, true);
}

void RecordType::decode_or_take(json::Object& values, void* object, DecodeContext& context, bool take) const {
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const FieldSpec& f = fields_[i];
    const FieldBinding* binding = f.binding();
    if (binding == nullptr) throw std::logic_error("field '" + f.name() + "' of " + name_ + " has no C++ member");
    context.enter_field(f.name());
    if (json::Value* value = field_value(values, i, f.name())) {
      if (take && binding->take) {
        binding->take(*value, object, context);
      } else {
        binding->decode(*value, object, context);
      }
    } else if (!f.required()) {
      binding->decode(f.make_default(), object, context);
    } else {
      throw std::invalid_argument("required field '" + f.name() + "' of " + name_ + " has no value");
    }
  }
}

json::Value RecordType::encode(const void* object) const {
  if (root_) return fields_.front().binding()->encode(object);
  json::Object out;
  out.reserve(fields_.size());
  for (const auto& f : fields_) {
    const FieldBinding* binding = f.binding();
    if (binding == nullptr) throw std::logic_error("field '" + f.name() + "' of " + name_ + " has no C++ member");
    out.emplace(f.name(), binding->encode(object));
  }
  return out;
}

RecordBuilder::RecordBuilder(std::string name) : name_(std::move(name)) {
  if (name_.empty()) throw RecordDefinitionError("a record needs a name");
}

RecordBuilder& RecordBuilder::description(std::string text) {
  description_ = std::move(text);
  return *this;
}

RecordBuilder& RecordBuilder::base(RecordTypePtr base, Upcast upcast) {
  if (!base) throw RecordDefinitionError("record " + name_ + ": base is null");
  if (base->is_root()) throw RecordDefinitionError("record " + name_ + ": a root record cannot be a base");
  bases_.emplace_back(std::move(base), upcast);
  return *this;
}

RecordBuilder& RecordBuilder::field(FieldSpec spec) {
  fields_.push_back(std::move(spec));
  return *this;
}

RecordBuilder& RecordBuilder::field(std::string name, Type type, FieldOptions options) {
  return field(FieldSpec(std::move(name), std::move(type), std::move(options)));
}

RecordBuilder& RecordBuilder::root(Type type, FieldOptions options) {
  return root(FieldSpec("root", std::move(type), std::move(options)));
}

RecordBuilder& RecordBuilder::root(FieldSpec spec) {
  root_ = true;
  fields_.push_back(std::move(spec));
  return *this;
}

RecordBuilder& RecordBuilder::validator(RecordValidator validator) {
  validators_.push_back(std::make_shared<const RecordValidator>(std::move(validator)));
  return *this;
}

RecordBuilder& RecordBuilder::data_class() {
  data_class_ = true;
  return *this;
}

namespace {

FieldSpec rebased(const FieldSpec& spec, RecordBuilder::Upcast upcast) {
  if (spec.binding() == nullptr) return spec;
  if (upcast == nullptr) return spec.bound(nullptr);
  auto inner = spec.binding_ptr();
  auto binding = std::make_shared<FieldBinding>();
  binding->decode = [inner, upcast](const json::Value& value, void* object, DecodeContext& context) {
    inner->decode(value, upcast(object), context);
  };
  binding->encode = [inner, upcast](const void* object) {
    // The upcast only adjusts the address; the object is not written through it.
    return inner->encode(upcast(const_cast<void*>(object)));
  };
  return spec.bound(std::move(binding));
}

}  // namespace

RecordTypePtr RecordBuilder::build() {
  std::shared_ptr<RecordType> type(new RecordType());
  type->name_ = name_;
  type->description_ = description_;
  type->root_ = root_;
  type->data_class_ = data_class_;

  if (root_ && (!bases_.empty() || fields_.size() != 1)) {
    throw RecordDefinitionError("root record " + name_ + " must have exactly its root field and no base");
  }

  auto& fields = type->fields_;
  auto& validators = type->validators_;
  for (auto it = bases_.rbegin(); it != bases_.rend(); ++it) {
    const auto& [base, upcast] = *it;
    for (const auto& f : base->fields()) {
      const bool seen = std::any_of(fields.begin(), fields.end(), [&f](const FieldSpec& g) { return g.name() == f.name(); });
      if (!seen) fields.push_back(rebased(f, upcast));
    }
    for (const auto& v : base->validators()) {
      if (std::find(validators.begin(), validators.end(), v) == validators.end()) validators.push_back(v);
    }
    type->bases_.push_back(base);
  }
  std::reverse(type->bases_.begin(), type->bases_.end());

  for (const auto& f : fields_) {
    auto same = std::find_if(fields.begin(), fields.end(), [&f](const FieldSpec& g) { return g.name() == f.name(); });
    if (same != fields.end()) {
      *same = f;
    } else {
      fields.push_back(f);
    }
  }
  for (const auto& v : validators_) validators.push_back(v);
  type->bound_ = std::all_of(fields.begin(), fields.end(), [](const FieldSpec& f) { return f.binding() != nullptr; });
  return type;
}

}  // namespace vesk::record
