#include "code_interpreter/helper/data_file.hpp"

#include "code_interpreter/constant.hpp"
#include "host/logging.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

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

std::string records_to_csv(const json::Array& records, std::size_t max_keys) {
  std::vector<std::string> columns;
  std::unordered_map<std::string_view, std::size_t> column_of;  // views into the records
  for (const auto& record : records) {
    for (const auto& member : record.as_object()) {
      if (column_of.contains(member.key())) continue;
      if (columns.size() >= max_keys) {
        throw sandbox::SandboxRefusal("data_source can hold at most " + std::to_string(max_keys) + " distinct keys",
                                      422);
      }
      column_of.emplace(member.key(), columns.size());
      columns.emplace_back(member.key());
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
  // Each record fills its own cells: the work follows the data given, not
  // records × columns lookups.
  std::vector<std::string> cells(columns.size());
  for (const auto& record : records) {
    for (auto& cell : cells) cell.clear();
    for (const auto& member : record.as_object()) cells[column_of.at(member.key())] = cell_text(member.value());
    write_line(cells);
  }
  return csv;
}

std::optional<std::vector<sandbox::Attachment>> create_files(const std::optional<json::Value>& data_source,
                                                             std::size_t max_keys) {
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
    files.push_back(
        sandbox::Attachment::from_bytes(records_to_csv(data_source->as_array(), max_keys), std::string(DATA_FILE_NAME)));
    return files;
  } catch (const sandbox::SandboxRefusal&) {
    throw;
  } catch (const std::exception& error) {
    log->warn("Error creating files from data source: {}. Ignoring the data source.", error.what());
    return std::nullopt;
  }
}

}  // namespace vesk::code_interpreter::helper
