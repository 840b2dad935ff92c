#include "record/dynamic_record.hpp"

#include <algorithm>
#include <stdexcept>

namespace vesk::record {

DynamicRecord::DynamicRecord(RecordTypePtr type, json::Object values, std::vector<std::string> fields_set,
                             FileFields files)
    : type_(std::move(type)), values_(std::move(values)), fields_set_(std::move(fields_set)), files_(std::move(files)) {
  if (!type_) throw std::invalid_argument("a record needs its type");
}

const json::Value& DynamicRecord::at(std::string_view field) const {
  if (const auto* value = values_.if_contains(field)) return *value;
  throw std::out_of_range("record " + type_->name() + " has no field '" + std::string(field) + "'");
}

bool DynamicRecord::is_set(std::string_view field) const noexcept {
  return std::find(fields_set_.begin(), fields_set_.end(), field) != fields_set_.end();
}

const std::vector<InputFile>& DynamicRecord::files(std::string_view field) const noexcept {
  static const std::vector<InputFile> none;
  for (const auto& [name, list] : files_) {
    if (name == field) return list;
  }
  return none;
}

json::Value DynamicRecord::to_json() const {
  if (type_->is_root()) return values_.at("root");
  return values_;
}

}  // namespace vesk::record
