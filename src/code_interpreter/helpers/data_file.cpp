#include "code_interpreter/helpers/data_file.hpp"

#include "host/logging.hpp"

#include <algorithm>
#include <charconv>

namespace vesk::code_interpreter::helpers {
namespace {

std::string_view text_of(const json::Value& value) {
  const auto& text = value.as_string();
  return {text.data(), text.size()};
}

bool is_empty_value(const json::Value& value) {
  if (value.is_null()) return true;
  if (value.is_array()) return value.as_array().empty();
  if (value.is_object()) return value.as_object().empty();
  if (value.is_string()) return value.as_string().empty();
  return false;
}

// The fewest bytes a cell of `value` is written in, quoting aside.
std::uint64_t least_cell_bytes(const json::Value& value) {
  if (value.is_string()) return value.as_string().size();
  if (value.is_null()) return 0;
  if (value.is_bool()) return value.as_bool() ? 4 : 5;
  if (value.is_array() || value.is_object()) return 2;
  return 1;
}

sandbox::SandboxRefusal too_large(std::uint64_t max_bytes, const std::string& size) {
  return sandbox::SandboxRefusal(
      "data_source can make a CSV of at most " + std::to_string(max_bytes) + " bytes; this one makes " + size, 422);
}

// Gathers what is written into pieces for the sink, counting it against the
// table's limit.
class PieceWriter {
 public:
  PieceWriter(sandbox::ByteSink& sink, std::uint64_t max_bytes) : sink_(sink), max_bytes_(max_bytes) {
    piece_.reserve(kCsvPieceBytes);
  }

  void put(char c) {
    count(1);
    piece_.push_back(c);
    if (piece_.size() == kCsvPieceBytes) flush();
  }

  void put(std::string_view bytes) {
    count(bytes.size());
    while (!bytes.empty()) {
      const std::size_t take = std::min(kCsvPieceBytes - piece_.size(), bytes.size());
      piece_.append(bytes.data(), take);
      bytes.remove_prefix(take);
      if (piece_.size() == kCsvPieceBytes) flush();
    }
  }

  // Quoted only when it holds a comma, a quote or a line break.
  void put_text(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
      put(text);
      return;
    }
    put('"');
    for (std::size_t start = 0;;) {
      const std::size_t quote = text.find('"', start);
      if (quote == std::string_view::npos) {
        put(text.substr(start));
        break;
      }
      put(text.substr(start, quote + 1 - start));
      put('"');
      start = quote + 1;
    }
    put('"');
  }

  void put_cell(const json::Value& value) {
    if (value.is_string()) {
      put_text(text_of(value));
    } else if (value.is_bool()) {
      put(value.as_bool() ? std::string_view("True") : std::string_view("False"));
    } else if (value.is_int64() || value.is_uint64()) {
      // Written in place: a text made for each number would take the heap once a cell.
      char digits[24];
      char* const end = value.is_int64() ? std::to_chars(digits, digits + sizeof digits, value.get_int64()).ptr
                                         : std::to_chars(digits, digits + sizeof digits, value.get_uint64()).ptr;
      put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    } else if (!value.is_null()) {
      put_text(json::dump(value));
    }
  }

  void flush() {
    if (piece_.empty()) return;
    sink_.write(piece_);
    piece_.clear();
  }

 private:
  void count(std::size_t bytes) {
    written_ += bytes;
    if (written_ > max_bytes_) throw too_large(max_bytes_, "more");
  }

  sandbox::ByteSink& sink_;
  std::uint64_t max_bytes_;
  std::uint64_t written_ = 0;
  std::string piece_;
};

}  // namespace

std::optional<DataTable> DataTable::plan(const json::Value* data_source, std::size_t max_keys,
                                         std::uint64_t max_bytes) {
  auto log = host::logger("code_interpreter");
  bool usable = data_source != nullptr && data_source->is_array() && !data_source->as_array().empty() &&
                std::all_of(data_source->as_array().begin(), data_source->as_array().end(),
                            [](const json::Value& item) { return item.is_object(); });
  if (!usable) {
    if (data_source == nullptr || is_empty_value(*data_source)) {
      log->info("No data source provided. Ignoring the data source.");
    } else {
      log->warn("Unsupported `data_source` type. Expected a non-empty list of dictionaries. Ignoring the data source.");
    }
    return std::nullopt;
  }
  const json::Array& records = data_source->as_array();
  DataTable table(records, max_bytes);
  // The table has at least as many columns as its widest record has keys, and at most
  // max_keys: the columns and their index are sized for that many once rather than grown
  // a key at a time. A freed block of 8 MiB or more goes back to the system at once, so
  // every table pays such blocks' page faults anew: grown, a record of 600 000 keys took
  // blocks of 8 and 16 MiB for its columns and rehashed the index into ever larger
  // tables; sized once, its columns (a pointer each) take one block of 4.8 MB.
  std::size_t widest = 0;
  for (const auto& record : records) widest = std::max(widest, record.as_object().size());
  widest = std::min(widest, max_keys);
  table.columns_.reserve(widest);
  table.column_of_.reserve(widest);
  std::uint64_t cell_bytes = 0;
  std::uint64_t header_bytes = 0;
  for (const auto& record : records) {
    for (const auto& member : record.as_object()) {
      cell_bytes += least_cell_bytes(member.value());
      if (!table.column_of_.try_emplace(member.key(), table.columns_.size()).second) continue;
      if (table.columns_.size() >= max_keys) {
        throw sandbox::SandboxRefusal("data_source can hold at most " + std::to_string(max_keys) + " distinct keys",
                                      422);
      }
      table.columns_.push_back(&member);
      header_bytes += member.key().size();
    }
  }
  // Every cell ends in its separator, a comma or the line break; a line of
  // no columns is its line break.
  const std::uint64_t columns = std::max<std::uint64_t>(table.columns_.size(), 1);
  table.least_bytes_ = header_bytes + (records.size() + 1) * columns + cell_bytes;
  if (table.least_bytes_ > max_bytes) {
    throw too_large(max_bytes, "at least " + std::to_string(table.least_bytes_) + " (" +
                                   std::to_string(records.size()) + " records x " +
                                   std::to_string(table.columns_.size()) + " columns)");
  }
  log->info("Creating files from data source to upload to the sandbox...");
  return table;
}

void DataTable::write(sandbox::ByteSink& sink) const {
  PieceWriter out(sink, max_bytes_);
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i > 0) out.put(',');
    out.put_text(columns_[i]->key());
  }
  out.put('\n');
  // Each record fills its own cells: the work follows the data given, not
  // records × columns look-ups.
  std::vector<const json::Value*> cells(columns_.size());
  for (const auto& record : *records_) {
    std::fill(cells.begin(), cells.end(), nullptr);
    for (const auto& member : record.as_object()) cells[column_of_.at(member.key())] = &member.value();
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) out.put(',');
      if (cells[i] != nullptr) out.put_cell(*cells[i]);
    }
    out.put('\n');
  }
  out.flush();
}

}  // namespace vesk::code_interpreter::helpers
