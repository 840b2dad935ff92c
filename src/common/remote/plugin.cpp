#include "common/remote/plugin.hpp"

#include "common/remote/tool_route.hpp"
#include "common/integration_handling.hpp"
#include "handler/decorators.hpp"
#include "handler/header.hpp"
#include "handler/http_method.hpp"
#include "handler/make_route.hpp"
#include "handler/route_result.hpp"
#include "host/logging.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/mutex.hpp"
#include "record/type.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

namespace vesk::common::remote {
namespace {

constexpr std::string_view kNoIntegrationFound = "No Integration Found";

// The remote catalogue base logs on the process's root logger.
std::shared_ptr<spdlog::logger> root_logger() { return host::logger("root"); }

// Clears the running load (`clear` takes the load's lock to do so) and wakes
// its waiters however the load ends.
template <class Clear>
class FlightEnd {
 public:
  FlightEnd(Clear clear, host::runtime::Promise<void>& done) : clear_(std::move(clear)), done_(done) {}
  ~FlightEnd() {
    clear_();
    auto ended = [] {};
    done_.run(ended);
  }
  FlightEnd(const FlightEnd&) = delete;
  FlightEnd& operator=(const FlightEnd&) = delete;

 private:
  Clear clear_;
  host::runtime::Promise<void>& done_;
};

}  // namespace

RemoteServerPlugin::RemoteServerPlugin(handler::PluginInfo info, std::shared_ptr<handler::Router> router,
                                       std::optional<CallerResolver> callers)
    : handler::Plugin(std::move(info), std::move(router)), callers_(callers) {
  if (!this->router()) throw std::invalid_argument("plugin " + name() + " needs a router");
  register_integration_routes(*this->router(), *this, IntegrationRouteStyle::kRemoteCatalogue);
}

void RemoteServerPlugin::start_tool_load(host::runtime::Executor& executor) {
  std::shared_ptr<RemoteServerPlugin> self = shared_from_this();
  (void)executor.submit([self] { (void)self->ensure_tools_loaded(); });
}

bool RemoteServerPlugin::ensure_tools_loaded() {
  if (routes_ready_) return true;
  try {
    load_single_flight();
  } catch (const std::exception& e) {
    root_logger()->warn("Failed to load tools for {}: {}", name(), e.what());
    return false;
  }
  return routes_ready_;
}

void RemoteServerPlugin::load_single_flight() {
  host::runtime::Promise<void> done;
  {
    std::unique_lock lock(flight_mutex_);
    if (flight_.valid()) {
      // A fiber waiting here leaves its carrier to the load it waits for.
      const host::runtime::Future<void> running = flight_;
      lock.unlock();
      running.wait();
      return;
    }
    // A load may have finished between the caller's look and this lock.
    if (routes_ready_) return;
    flight_ = done.future();
  }
  const FlightEnd end(
      [this] {
        std::lock_guard lock(flight_mutex_);
        flight_ = {};
      },
      done);
  (void)generate_tools();
}

std::optional<json::Object> RemoteServerPlugin::generate_tools() {
  try {
    const json::Object fetched = fetch_tools();
    json::Object catalogue;
    {
      std::unique_lock lock(tools_mutex_);
      if (fetched.empty()) return tools_;
      for (const auto& [key, description] : fetched) tools_[key] = description;
      catalogue = tools_;
    }
    set_routes(catalogue);
    // Only now: a caller told the tools are loaded registers the router's routes at once.
    routes_ready_ = true;
    return catalogue;
  } catch (const std::exception& e) {
    root_logger()->warn("❌ Failed to generate tools: {}", e.what());
    return std::nullopt;
  }
}

void RemoteServerPlugin::set_routes(const json::Object& catalogue) {
  if (catalogue.empty()) {
    root_logger()->warn("❌ No tools found for {}", name());
    return;
  }
  // Routes and tool keys change only here, and loads run one at a time.
  for (const auto& [key_view, description] : catalogue) {
    const std::string key(key_view);
    if (const auto refusal = refusal_of(key)) {
      root_logger()->warn("Skipping tool '{}' of {}: {}", key, name(), *refusal);
      continue;
    }
    handler::RouteHandlerPtr route;
    try {
      if (!description.is_object()) throw std::invalid_argument("the tool description is not an object");
      route = convert_tool_schema_to_route_handler(
          description.get_object(), key,
          [this](const std::string& tool_name, const json::Object& arguments,
                 const handler::ExposedDefaultHeaders* headers) {
            if (headers == nullptr) return execute_tool(tool_name, arguments, nullptr);
            const Caller one = caller(*headers);
            return execute_tool(tool_name, arguments, &one);
          });
    } catch (const std::exception& e) {
      root_logger()->warn("Skipping tool '{}' of {}: {}", key, name(), e.what());
      continue;
    }
    if (const auto time = tool_time_limit()) route = handler::with_time_limit(std::move(route), *time);
    router()->add_route(handler::HttpMethod::POST, "/" + key, std::move(route));
    std::unique_lock lock(tools_mutex_);
    if (tool_route_key_set_.insert(key).second) tool_route_keys_.push_back(key);
  }
}

std::optional<std::string> RemoteServerPlugin::refusal_of(const std::string& key) const {
  if (!is_servable_tool_key(key)) return "a tool key must be made of lower-case letters, digits and \"_\"";
  {
    std::shared_lock lock(tools_mutex_);
    if (tool_route_key_set_.contains(key)) return std::nullopt;
  }
  const std::string path = "/" + key;
  for (const handler::Route& route : router()->get_routes()) {
    if (route.path == path) return "the plugin already serves " + path;
    if (route.handler->name() == key) return "the plugin already has a route function named " + key;
  }
  return std::nullopt;
}

bool RemoteServerPlugin::is_servable_tool_key(std::string_view key) noexcept {
  if (key.empty()) return false;
  for (const char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

json::Object RemoteServerPlugin::tools() const {
  std::shared_lock lock(tools_mutex_);
  return tools_;
}

bool RemoteServerPlugin::has_tools() const {
  std::shared_lock lock(tools_mutex_);
  return !tools_.empty();
}

std::vector<std::string> RemoteServerPlugin::tool_route_keys() const {
  std::shared_lock lock(tools_mutex_);
  return tool_route_keys_;
}

link_schemes::PluginAuthenticationSchemeResponse RemoteServerPlugin::available_auth_schemes() const {
  return link_schemes::PluginAuthenticationSchemeResponse{{link_schemes::OAuth2AuthenticationScheme()}};
}

json::Value RemoteServerPlugin::handle_initialize_authorization(const AuthorizationRequest& request,
                                                                 const handler::ExposedDefaultHeaders& headers) {
  const Caller one = caller(headers);
  return initialize_integration(
      request, [&](const std::string& callback_url) { return initialize_authorization(callback_url, one); },
      [&](const json::Object& configuration) { return initialize_custom_configuration(configuration, one); });
}

json::Value RemoteServerPlugin::handle_user_has_integration(const handler::ExposedDefaultHeaders& headers) {
  json::Object out;
  out["has_integration"] = user_has_integration(caller(headers));
  return out;
}

json::Value RemoteServerPlugin::handle_select_integration(const std::string& user_identifier,
                                                          const handler::ExposedDefaultHeaders& headers) {
  return success_or_failure([&] { select_integration(user_identifier, caller(headers)); });
}

json::Value RemoteServerPlugin::handle_remove_integration(const std::string& user_identifier,
                                                          const handler::ExposedDefaultHeaders& headers) {
  return success_or_failure([&] { remove_integration(user_identifier, caller(headers)); });
}

json::Value RemoteServerPlugin::handle_get_integration(const std::string& user_identifier,
                                                       const handler::ExposedDefaultHeaders& headers) {
  try {
    return get_integration(user_identifier, caller(headers));
  } catch (const std::exception&) {
    return integration_failure(kNoIntegrationFound);
  }
}

handler::RouteResult RemoteServerPlugin::handle_callback_route(const QueryParams& query) {
  return handle_authorize_callback(query);
}

handler::RedirectAnswer RemoteServerPlugin::handle_authorize_callback(const QueryParams& query) {
  return complete_authorization(
      query, integration_helper_.get(), oauth2_error_mapping(),
      [this](const json::Object& arguments) { return success_authorize_callback(arguments); });
}

}  // namespace vesk::common::remote
