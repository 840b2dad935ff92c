#pragma once
// A validated record held as JSON values: what validation gives, and how records made at
// run time are used. Typed records are filled from it (typed_record.hpp). The values a
// validation built live in one arena that their copies share (record/value_arena.hpp).

#include "json/json.hpp"
#include "record/decode_context.hpp"
#include "record/field_set.hpp"
#include "record/input_file.hpp"
#include "record/record_type.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace vesk::record {

class DynamicRecord {
 public:
  // `fields_set` names fields of `type`; throws std::invalid_argument for another name.
  DynamicRecord(RecordTypePtr type, json::Object values, const std::vector<std::string>& fields_set,
                FileFields files = {});
  DynamicRecord(RecordTypePtr type, json::Object values, FieldSet fields_set, FileFields files = {});

  [[nodiscard]] const RecordType& type() const noexcept { return *type_; }
  [[nodiscard]] const RecordTypePtr& type_ptr() const noexcept { return type_; }
  // Every field in field order; absent ones hold their defaults. A root record's value is
  // under "root".
  [[nodiscard]] const json::Object& values() const noexcept { return values_; }
  // The values for one who takes them (take_into): the record is not read again but
  // for its type, files and which fields were set.
  [[nodiscard]] json::Object& values_to_take() noexcept { return values_; }
  // The value of a field; throws std::out_of_range for a name that is no field.
  [[nodiscard]] const json::Value& at(std::string_view field) const;
  // The field was in the input (an explicit null counts), as opposed to defaulted.
  [[nodiscard]] bool is_set(std::string_view field) const noexcept;
  // The names of the fields set, in field order.
  [[nodiscard]] std::vector<std::string> fields_set() const;
  // The uploaded files of a field (empty when it holds none).
  [[nodiscard]] const std::vector<InputFile>& files(std::string_view field) const noexcept;
  [[nodiscard]] const FileFields& file_fields() const noexcept { return files_; }
  // The JSON form: the fields in order, or the root value. A file is written as its
  // description {"filename", "content_type", "size"}.
  [[nodiscard]] json::Value to_json() const;

 private:
  RecordTypePtr type_;
  json::Object values_;
  FieldSet fields_set_;
  FileFields files_;
};

}  // namespace vesk::record
