#include "handler/route_handler.hpp"

#include "handler/model.hpp"
#include "record/typed_record.hpp"

#include <stdexcept>
#include <string_view>

namespace vesk::handler {
namespace {

// Whether the record's response_fields and response_filters are both null,
// as DynamicRecord::at reads them (which throws for a record without the
// field). Both are found in one pass over the values instead of a search by
// name for each.
bool trims_nothing(const record::DynamicRecord& record) {
  const json::Value* fields = nullptr;
  const json::Value* filters = nullptr;
  for (const auto& field : record.values()) {
    const std::string_view key = field.key();
    if (key == "response_fields") {
      fields = &field.value();
    } else if (key == "response_filters") {
      filters = &field.value();
    } else {
      continue;
    }
    if (fields != nullptr && filters != nullptr) break;
  }
  if (fields == nullptr) fields = &record.at("response_fields");
  if (!fields->is_null()) return false;
  if (filters == nullptr) filters = &record.at("response_filters");
  return filters->is_null();
}

std::shared_ptr<const BaseRequestModel> request_settings(const record::DynamicRecord& record) {
  if (!record.type().derives_from(BaseRequestModel::record_type())) return nullptr;
  if (trims_nothing(record)) {
    // Most requests trim nothing: they share one record without either, held without
    // ownership so no count is shared between threads.
    static const BaseRequestModel untrimmed;
    return std::shared_ptr<const BaseRequestModel>(std::shared_ptr<const BaseRequestModel>(), &untrimmed);
  }
  return std::make_shared<const BaseRequestModel>(record::decode<BaseRequestModel>(record));
}

}  // namespace

ArgValue::ArgValue(record::DynamicRecord record)
    : value_(std::move(record)), request_model_(request_settings(std::get<record::DynamicRecord>(value_))) {}

RouteArgs& RouteArgs::add(std::string name, ArgValue value) {
  args_.emplace_back(std::move(name), std::move(value));
  return *this;
}

const ArgValue* RouteArgs::find(std::string_view name) const noexcept {
  for (const auto& [arg_name, value] : args_) {
    if (arg_name == name) return &value;
  }
  return nullptr;
}

RouteHandler::RouteHandler(std::string name, std::string doc, std::vector<Param> params,
                           std::optional<record::Type> result_type, Function function)
    : name_(std::move(name)),
      doc_(std::move(doc)),
      params_(std::move(params)),
      result_type_(std::move(result_type)),
      function_(std::move(function)) {
  if (!function_) throw std::invalid_argument("route '" + name_ + "' has no function");
}

const Param* RouteHandler::param(std::string_view name) const noexcept {
  for (const Param& p : params_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace vesk::handler
