#include "record/dynamic_record.hpp"

#include <optional>
#include <stdexcept>

namespace vesk::record {

namespace {

const RecordTypePtr& checked(const RecordTypePtr& type) {
  if (!type) throw std::invalid_argument("a record needs its type");
  return type;
}

// The place of a field in its type's field list.
std::optional<std::size_t> field_index(const RecordType& type, std::string_view name) {
  const FieldSpec* field = type.field(name);
  if (field == nullptr) return std::nullopt;
  return static_cast<std::size_t>(field - type.fields().data());
}

FieldSet field_set(const RecordType& type, const std::vector<std::string>& names) {
  FieldSet set;
  for (const auto& name : names) {
    const auto index = field_index(type, name);
    if (!index) throw std::invalid_argument("record " + type.name() + " has no field '" + name + "' to mark as set");
    set.add(*index);
  }
  return set;
}

}  // namespace

DynamicRecord::DynamicRecord(RecordTypePtr type, json::Object values, const std::vector<std::string>& fields_set,
                             FileFields files)
    : DynamicRecord(type, std::move(values), field_set(*checked(type), fields_set), std::move(files)) {}

DynamicRecord::DynamicRecord(RecordTypePtr type, json::Object values, FieldSet fields_set, FileFields files)
    : type_(std::move(type)), values_(std::move(values)), fields_set_(std::move(fields_set)), files_(std::move(files)) {
  if (!type_) throw std::invalid_argument("a record needs its type");
}

const json::Value& DynamicRecord::at(std::string_view field) const {
  if (const auto* value = values_.if_contains(field)) return *value;
  throw std::out_of_range("record " + type_->name() + " has no field '" + std::string(field) + "'");
}

bool DynamicRecord::is_set(std::string_view field) const noexcept {
  const auto index = field_index(*type_, field);
  return index && fields_set_.contains(*index);
}

std::vector<std::string> DynamicRecord::fields_set() const {
  std::vector<std::string> names;
  const auto& fields = type_->fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields_set_.contains(i)) names.push_back(fields[i].name());
  }
  return names;
}

const std::vector<InputFile>& DynamicRecord::files(std::string_view field) const noexcept {
  static const std::vector<InputFile> none;
  for (const auto& [name, list] : files_) {
    if (name == field) return list;
  }
  return none;
}

json::Value DynamicRecord::to_json() const {
  // A copy of its own, so what is kept of the answer does not keep the record's memory.
  if (type_->is_root()) return json::Value(values_.at("root"), boost::json::storage_ptr());
  return json::Value(values_, boost::json::storage_ptr());
}

}  // namespace vesk::record
