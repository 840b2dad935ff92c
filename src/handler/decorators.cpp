#include "handler/decorators.hpp"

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

}  // namespace vesk::handler
