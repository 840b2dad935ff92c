#pragma once
// The base of the HTTP plugin handler: the plugin set-up the host calls, the
// two handler settings, the answer wrapper every route function is called through, and
// the route catalogue.

#include "handler/api_key/api_key.hpp"
#include "handler/plugin.hpp"
#include "handler/route_handler.hpp"
#include "handler/route_result.hpp"
#include "handler/router.hpp"
#include "handler/schema.hpp"
#include "json/json.hpp"

#include <memory>
#include <string>
#include <variant>

namespace vesk::handler {

// The envelope answer of a wrapped route: {"data", "meta"} and its status.
struct JsonAnswer {
  int status = 200;
  json::Value content;
};

using WrappedAnswer = std::variant<JsonAnswer, RedirectAnswer, StreamingAnswer>;

// The same envelope answer already written as compact JSON text: the text
// json::dump gives for JsonAnswer::content.
struct JsonText {
  int status = 200;
  std::string body;
};

// The envelope of constant data, written once and shared by every call.
struct SharedJsonText {
  int status = 200;
  std::shared_ptr<const std::string> body;
};

using WrittenAnswer = std::variant<JsonText, SharedJsonText, RedirectAnswer, StreamingAnswer>;

// A route function as the serving side calls it. Answers for the route's descriptors
// through route(), so whoever inspects the wrapper finds the function's name, parameters
// and marks.
class ResponseWrapper {
 public:
  explicit ResponseWrapper(RouteHandlerPtr route);

  [[nodiscard]] const RouteHandler& route() const noexcept { return *route_; }

  // Calls the route and builds the answer:
  //  - a redirect or streaming answer passes unchanged;
  //  - a web answer gives its status, and its body (parsed as JSON when it is JSON) as
  //    the data; an ApiResponse gives its data and meta; a (data, meta) pair gives both
  //    (a web answer as its data contributes only its body, the status stays 200);
  //    anything else is the data;
  //  - the data's object keys go to snake_case unless the route keeps keys;
  //  - the first argument that is a request record (derived from BaseRequestModel)
  //    supplies response_filters, applied first, then response_fields;
  //  - meta passes untouched.
  // Errors of the route or of any step reach the caller unchanged.
  // The route may take the values of `args` (see RouteHandler::invoke).
  [[nodiscard]] WrappedAnswer operator()(RouteArgs& args) const;
  [[nodiscard]] WrappedAnswer operator()(RouteArgs&& args) const { return (*this)(args); }

  // The same answer with the envelope written straight to text, for a caller that
  // only sends it: unless the caller's request record trims the data, its keys are
  // converted while the text is written and no converted copy is built.
  [[nodiscard]] WrittenAnswer write(RouteArgs& args) const;
  [[nodiscard]] WrittenAnswer write(RouteArgs&& args) const { return write(args); }

 private:
  // The route's answer taken apart, before any step applies to its data.
  struct Envelope {
    int status = 200;
    json::Value data;
    json::Value meta;
  };
  using Parts = std::variant<Envelope, RedirectAnswer, StreamingAnswer>;

  [[nodiscard]] Parts call(RouteArgs& args) const;
  // Snake-cases the data's keys (unless the route keeps them), then applies the
  // filters and fields of the caller's request record, if there is one.
  [[nodiscard]] json::Value finish_data(json::Value data, const BaseRequestModel* request) const;

  RouteHandlerPtr route_;
};

class HttpHandler : public PluginHandler {
 public:
  explicit HttpHandler(std::string base_api_prefix = "/api",
                       std::shared_ptr<const AuthenticationSchema> authentication_schema = nullptr)
      : base_api_prefix_(std::move(base_api_prefix)), authentication_schema_(std::move(authentication_schema)) {}

  // Put in front of every served path: prefix + plugin name + route path, no separator
  // added.
  [[nodiscard]] const std::string& base_api_prefix() const noexcept { return base_api_prefix_; }
  // Applied to every route not marked public; may be null.
  [[nodiscard]] const std::shared_ptr<const AuthenticationSchema>& authentication_schema() const noexcept {
    return authentication_schema_;
  }

  // handle_routing(plugin name, plugin router). Throws std::logic_error for a plugin
  // without a router.
  void initialize_plugin(Plugin& plugin) override;

  // May give null (a handler that does not describe routes).
  [[nodiscard]] virtual std::shared_ptr<const SchemaExtractor> get_schema_extractor() const = 0;
  // Makes every route of `router` reachable under base_api_prefix + prefix + route path.
  virtual void handle_routing(const std::string& prefix, const std::shared_ptr<Router>& router) = 0;

  [[nodiscard]] static RedirectAnswer redirect(std::string url, int status_code = 302) {
    return RedirectAnswer{std::move(url), status_code};
  }

  // The plugin's routes as this handler serves them, in router order: per route
  // {"method", "plugin_path", "path", "docstring", "parameters", ["request_body"], "response"}.
  // No router: an empty list, without asking for the extractor.
  [[nodiscard]] json::Array get_plugin_routes(const Plugin& plugin) const;

  [[nodiscard]] static ResponseWrapper wrap_response(RouteHandlerPtr handler) {
    return ResponseWrapper(std::move(handler));
  }

 private:
  std::string base_api_prefix_;
  std::shared_ptr<const AuthenticationSchema> authentication_schema_;
};

}  // namespace vesk::handler
