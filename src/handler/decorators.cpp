#include "handler/decorators.hpp"

#include "handler/param_names.hpp"
#include "host/runtime/work_limits.hpp"

namespace vesk::handler {

RouteHandlerPtr mark_public(RouteHandlerPtr handler) {
  handler->set_public();
  return handler;
}

RouteHandlerPtr exclude_from_mcp(RouteHandlerPtr handler) {
  handler->set_exclude_from_mcp();
  return handler;
}

RouteHandlerPtr keep_keys(RouteHandlerPtr handler) {
  handler->set_keep_keys();
  return handler;
}

RouteHandlerPtr with_time_limit(RouteHandlerPtr handler, std::chrono::milliseconds time) {
  handler->set_time_limit([time](const RouteArgs&) { return std::optional(time); });
  return handler;
}

RouteHandlerPtr with_time_limit(RouteHandlerPtr handler, RouteHandler::TimeLimit time) {
  handler->set_time_limit(std::move(time));
  return handler;
}

RouteHandlerPtr task_time_when_waiting(RouteHandlerPtr handler) {
  handler->set_time_limit([](const RouteArgs& args) -> std::optional<std::chrono::milliseconds> {
    const json::Value* waiting = record_field(args, kRequestParam, "waiting");
    if (waiting == nullptr || !waiting->is_bool() || !waiting->as_bool()) return std::nullopt;
    return host::runtime::work_limits().task_timeout;
  });
  return handler;
}

const json::Value* record_field(const RouteArgs& args, std::string_view param, std::string_view field) {
  const ArgValue* value = args.find(param);
  const record::DynamicRecord* record = value != nullptr ? value->dynamic_record() : nullptr;
  if (record != nullptr) return record->values().if_contains(field);
  const json::Value* plain = value != nullptr ? value->json() : nullptr;
  const json::Object* object = plain != nullptr ? plain->if_object() : nullptr;
  return object != nullptr ? object->if_contains(field) : nullptr;
}

}  // namespace vesk::handler
