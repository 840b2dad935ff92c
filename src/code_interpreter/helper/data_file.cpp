#include "code_interpreter/helper/data_file.hpp"

#include "code_interpreter/constant.hpp"
#include "host/logging.hpp"

#include <algorithm>

namespace vesk::code_interpreter::helper {
namespace {

std::string cell_text(const json::Value& value) {
  if (value.is_string()) return std::string(value.as_string());
  if (value.is_null()) return {};
  if (value.is_bool()) return value.as_bool() ? "True" : "False";
  return json::dump(value);
}

std::string quoted(const std::string& cell) {
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool is_empty_value(const json::Value& value) {
  if (value.is_null()) return true;
  if (value.is_array()) return value.as_array().empty();
  if (value.is_object()) return value.as_object().empty();
  if (value.is_string()) return value.as_string().empty();
  return false;
}

}  // namespace

std::string records_to_csv(const json::Array& records) {
  std::vector<std::string> columns;
  for (const auto& record : records) {
    for (const auto& member : record.as_object()) {
      std::string key(member.key());
      if (std::find(columns.begin(), columns.end(), key) == columns.end()) columns.push_back(key);
    }
  }
  std::string csv;
  auto write_line = [&csv](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) csv += ',';
      csv += quoted(cells[i]);
    }
    csv += '\n';
  };
  write_line(columns);
  for (const auto& record : records) {
    const auto& object = record.as_object();
    std::vector<std::string> cells;
    cells.reserve(columns.size());
    for (const auto& column : columns) {
      auto it = object.find(column);
      cells.push_back(it == object.end() ? std::string() : cell_text(it->value()));
    }
    write_line(cells);
  }
  return csv;
}

std::optional<std::vector<sandbox::Attachment>> create_files(const std::optional<json::Value>& data_source) {
  auto log = host::logger("code_interpreter");
  bool usable = data_source && data_source->is_array() && !data_source->as_array().empty() &&
                std::all_of(data_source->as_array().begin(), data_source->as_array().end(),
                            [](const json::Value& item) { return item.is_object(); });
  if (!usable) {
    if (!data_source || is_empty_value(*data_source)) {
      log->info("No data source provided. Ignoring the data source.");
    } else {
      log->warn("Unsupported `data_source` type. Expected a non-empty list of dictionaries. Ignoring the data source.");
    }
    return std::nullopt;
  }
  try {
    log->info("Creating files from data source to upload to the sandbox...");
    std::vector<sandbox::Attachment> files;
    files.push_back(sandbox::Attachment::from_bytes(records_to_csv(data_source->as_array()), std::string(DATA_FILE_NAME)));
    return files;
  } catch (const std::exception& error) {
    log->warn("Error creating files from data source: {}. Ignoring the data source.", error.what());
    return std::nullopt;
  }
}

}  // namespace vesk::code_interpreter::helper
