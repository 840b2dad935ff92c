#pragma once
// A route function with its descriptors. C++ has no reflection, so a route carries what
// the serving side, the schema extractor, the route catalogue and the MCP tool builder
// read: name, documentation, parameters (name, type, default or none), declared result
// type and marks. The call itself is uniform: named argument values in, RouteResult out.
// make_route.hpp builds one from a typed lambda.

#include "handler/route_result.hpp"
#include "json/json.hpp"
#include "record/dynamic_record.hpp"
#include "record/type.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::handler {

struct BaseRequestModel;

struct Param {
  std::string name;
  // None: not declared (described as Any).
  std::optional<record::Type> type;
  // None: the parameter is required. JSON null is a default like any other.
  std::optional<json::Value> default_value;
};

// One argument value: plain JSON (path parameters arrive as text), a validated record held
// as JSON values, or a C++ object (a typed record, the caller headers, a file).
class ArgValue {
 public:
  ArgValue(json::Value value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  ArgValue(record::DynamicRecord record);                     // NOLINT(google-explicit-constructor)

  // Any C++ object; a type derived from BaseRequestModel is recognised as a request
  // record by the answer wrapper.
  template <class T>
  [[nodiscard]] static ArgValue object(T value) {
    auto held = std::make_shared<const T>(std::move(value));
    std::shared_ptr<const BaseRequestModel> model;
    if constexpr (std::is_base_of_v<BaseRequestModel, T>) model = held;
    return ArgValue(Object{held, std::type_index(typeid(T))}, std::move(model));
  }

  // A C++ object the caller keeps alive as long as the arguments, held without a copy.
  template <class T>
  [[nodiscard]] static ArgValue borrowed(const T& value) {
    // Aliasing an empty owner: a pointer that owns nothing, made without allocating.
    const std::shared_ptr<const T> held(std::shared_ptr<const T>(), &value);
    std::shared_ptr<const BaseRequestModel> model;
    if constexpr (std::is_base_of_v<BaseRequestModel, T>) model = held;
    return ArgValue(Object{held, std::type_index(typeid(T))}, std::move(model));
  }

  [[nodiscard]] const json::Value* json() const noexcept { return std::get_if<json::Value>(&value_); }
  [[nodiscard]] const record::DynamicRecord* dynamic_record() const noexcept {
    return std::get_if<record::DynamicRecord>(&value_);
  }
  // The same for a route that takes the value (see RouteHandler::invoke).
  [[nodiscard]] json::Value* json() noexcept { return std::get_if<json::Value>(&value_); }
  [[nodiscard]] record::DynamicRecord* dynamic_record() noexcept { return std::get_if<record::DynamicRecord>(&value_); }
  // The object when it is exactly a T.
  template <class T>
  [[nodiscard]] const T* get() const noexcept {
    const auto* object = std::get_if<Object>(&value_);
    if (object == nullptr || object->type != std::type_index(typeid(T))) return nullptr;
    return static_cast<const T*>(object->value.get());
  }
  // The response_fields / response_filters this argument carries, when it is a request
  // record derived from BaseRequestModel (typed or made at run time).
  [[nodiscard]] const BaseRequestModel* request_model() const noexcept { return request_model_.get(); }

 private:
  struct Object {
    std::shared_ptr<const void> value;
    std::type_index type;
  };
  ArgValue(Object object, std::shared_ptr<const BaseRequestModel> model)
      : value_(std::move(object)), request_model_(std::move(model)) {}

  std::variant<json::Value, record::DynamicRecord, Object> value_;
  std::shared_ptr<const BaseRequestModel> request_model_;
};

// Named arguments in the order they were given.
class RouteArgs {
 public:
  using Entry = std::pair<std::string, ArgValue>;

  RouteArgs() = default;
  // The list takes its room from `memory`, which outlives it (a caller that
  // collects the arguments of one call on its stack).
  explicit RouteArgs(std::pmr::memory_resource* memory) : args_(memory) {}
  RouteArgs(std::initializer_list<Entry> args) : args_(args) {}

  RouteArgs& add(std::string name, ArgValue value);
  // Room for `count` arguments, so adding them grows the list once.
  void reserve(std::size_t count) { args_.reserve(count); }
  // The first argument of that name.
  [[nodiscard]] const ArgValue* find(std::string_view name) const noexcept;
  [[nodiscard]] ArgValue* find(std::string_view name) noexcept {
    return const_cast<ArgValue*>(std::as_const(*this).find(name));
  }
  [[nodiscard]] std::span<const Entry> entries() const noexcept { return args_; }

 private:
  std::pmr::vector<Entry> args_;
};

class RouteHandler {
 public:
  // The arguments are the call's own: the function may take their values (a request
  // record's large lists) instead of copying them.
  using Function = std::function<RouteResult(RouteArgs&)>;
  // How long one call may work, read from its validated arguments; none: as
  // long as any request of its kind (VESK_REQUEST_TIMEOUT_SECONDS over HTTP,
  // the MCP setting as a tool). Never less than that either.
  using TimeLimit = std::function<std::optional<std::chrono::milliseconds>(const RouteArgs&)>;

  RouteHandler(std::string name, std::string doc, std::vector<Param> params, std::optional<record::Type> result_type,
               Function function);
  RouteHandler(const RouteHandler&) = delete;
  RouteHandler& operator=(const RouteHandler&) = delete;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  // The documentation text as written; may be empty.
  [[nodiscard]] const std::string& doc() const noexcept { return doc_; }
  [[nodiscard]] const std::vector<Param>& params() const noexcept { return params_; }
  [[nodiscard]] const Param* param(std::string_view name) const noexcept;
  // None: no declared result type (described as Any).
  [[nodiscard]] const std::optional<record::Type>& result_type() const noexcept { return result_type_; }

  // Runs the route function. Its errors reach the caller unchanged. The route may take
  // the values of `args` rather than copy them: afterwards they are unspecified, but
  // for the request settings (ArgValue::request_model), which stay.
  [[nodiscard]] RouteResult invoke(RouteArgs& args) const { return function_(args); }
  [[nodiscard]] RouteResult invoke(RouteArgs&& args) const { return function_(args); }

  // Marks belong to the function, so every route it is registered under shares them; they
  // are only ever set, and a mark set after registration is seen by every later reader.
  // Served without the API-key check.
  [[nodiscard]] bool is_public() const noexcept { return public_.load(std::memory_order_acquire); }
  void set_public() noexcept { public_.store(true, std::memory_order_release); }
  // Not offered as an MCP tool.
  [[nodiscard]] bool is_excluded_from_mcp() const noexcept { return exclude_from_mcp_.load(std::memory_order_acquire); }
  void set_exclude_from_mcp() noexcept { exclude_from_mcp_.store(true, std::memory_order_release); }
  // The answer wrapper keeps the data's object keys as they are instead of snake-casing
  // them (answers whose keys are the caller's own labels, such as SQL column names).
  [[nodiscard]] bool keeps_keys() const noexcept { return keep_keys_.load(std::memory_order_acquire); }
  void set_keep_keys() noexcept { keep_keys_.store(true, std::memory_order_release); }
  // The route's own time (see TimeLimit). Unlike the marks it is given where
  // the route is declared, before the route is registered.
  void set_time_limit(TimeLimit limit) { time_limit_ = std::move(limit); }
  // The route's own time for `args`, when it has one.
  [[nodiscard]] std::optional<std::chrono::milliseconds> time_limit_for(const RouteArgs& args) const {
    return time_limit_ ? time_limit_(args) : std::nullopt;
  }

 private:
  std::string name_;
  std::string doc_;
  std::vector<Param> params_;
  std::optional<record::Type> result_type_;
  Function function_;
  std::atomic<bool> public_{false};
  std::atomic<bool> exclude_from_mcp_{false};
  std::atomic<bool> keep_keys_{false};
  TimeLimit time_limit_;
};

using RouteHandlerPtr = std::shared_ptr<RouteHandler>;

}  // namespace vesk::handler
