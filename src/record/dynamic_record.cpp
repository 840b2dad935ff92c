#include "record/dynamic_record.hpp"

#include <algorithm>
#include <stdexcept>

namespace vesk::record {

namespace {

const RecordTypePtr& checked(const RecordTypePtr& type) {
  if (!type) throw std::invalid_argument("a record needs its type");
  return type;
}

FieldSet field_set(const RecordType& type, const std::vector<std::string>& names) {
  FieldSet set;
  const auto& fields = type.fields();
  for (const auto& name : names) {
    const auto found = std::find_if(fields.begin(), fields.end(), [&name](const FieldSpec& f) { return f.name() == name; });
    if (found == fields.end()) {
      throw std::invalid_argument("record " + type.name() + " has no field '" + name + "' to mark as set");
    }
    set.add(static_cast<std::size_t>(found - fields.begin()));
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
  const auto& fields = type_->fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name() == field) return fields_set_.contains(i);
  }
  return false;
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
