#include "record/errors.hpp"

namespace vesk::record {
namespace {

std::string loc_text(const std::vector<LocItem>& loc) {
  std::string text;
  for (const auto& item : loc) {
    if (!text.empty()) text += '.';
    if (const auto* key = std::get_if<std::string>(&item)) {
      text += *key;
    } else {
      text += std::to_string(std::get<std::int64_t>(item));
    }
  }
  return text;
}

std::string summary(const std::string& title, const std::vector<ErrorDetail>& errors) {
  std::string text = std::to_string(errors.size()) + (errors.size() == 1 ? " validation error for " : " validation errors for ") + title;
  for (const auto& error : errors) {
    text += '\n';
    if (!error.loc.empty()) text += loc_text(error.loc) + "\n";
    text += "  " + error.msg + " [type=" + error.type + "]";
  }
  return text;
}

json::Value errors_array(const std::vector<ErrorDetail>& errors) {
  json::Array array;
  array.reserve(errors.size());
  for (const auto& error : errors) array.push_back(error.to_json());
  return array;
}

}  // namespace

json::Value ErrorDetail::to_json() const {
  json::Array where;
  where.reserve(loc.size());
  for (const auto& item : loc) {
    if (const auto* key = std::get_if<std::string>(&item)) {
      where.emplace_back(*key);
    } else {
      where.emplace_back(std::get<std::int64_t>(item));
    }
  }
  json::Object out;
  out["type"] = type;
  out["loc"] = std::move(where);
  out["msg"] = msg;
  return out;
}

ValidationError::ValidationError(std::string title, std::vector<ErrorDetail> errors)
    : host::VeskException(summary(title, errors), 422, errors_array(errors)),
      title_(std::move(title)),
      errors_(std::move(errors)) {}

}  // namespace vesk::record
