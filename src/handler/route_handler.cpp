#include "handler/route_handler.hpp"

#include "handler/model.hpp"
#include "record/typed_record.hpp"

#include <stdexcept>

namespace vesk::handler {
namespace {

std::shared_ptr<const BaseRequestModel> request_settings(const record::DynamicRecord& record) {
  if (!record.type().derives_from(BaseRequestModel::record_type())) return nullptr;
  if (record.at("response_fields").is_null() && record.at("response_filters").is_null()) {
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
