#pragma once
// Serves every route of every plugin as an endpoint of the web application, at
// base prefix + plugin name + route path. Per request an endpoint converts the
// caller's headers, checks the API key (unless the route is public) before it
// reads the body, validates the route's arguments (a request record holding an
// uploaded file is read from a multipart form, any other from the JSON body),
// and answers through the answer wrapper.
//
// The web-facing side of the handler package: it lives in vesk::handler because
// the package offers WebAppHttpHandler there, and in a module of its own so the
// framework core does not depend on the web layer.

#include "handler/api_key/api_key.hpp"
#include "handler/deferred_routes.hpp"
#include "handler/interface.hpp"
#include "handler/plugin.hpp"
#include "handler/router.hpp"
#include "handler/schema.hpp"
#include "record/type.hpp"

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesk::web {
class App;
}  // namespace vesk::web

namespace vesk::host::runtime {
class Executor;
}

namespace vesk::handler {

class WebAppSchemaExtractor;

class WebAppHttpHandler : public HttpHandler {
 public:
  // `app` receives the endpoints; the handler only ever adds to it. It also
  // learns to answer a failed record validation with 422 and the error list.
  // `executor` runs the deferred registration of remote tool plugins; a
  // handler without one refuses such plugins.
  explicit WebAppHttpHandler(std::shared_ptr<web::App> app, std::string base_api_prefix = "/api",
                             std::shared_ptr<const AuthenticationSchema> authentication_schema = nullptr,
                             std::shared_ptr<host::runtime::Executor> executor = nullptr);
  // Waits for deferred registrations still running: they use this handler.
  ~WebAppHttpHandler() override;
  WebAppHttpHandler(const WebAppHttpHandler&) = delete;
  WebAppHttpHandler& operator=(const WebAppHttpHandler&) = delete;

  // Registers the plugin's routes now. For a RemoteToolsPlugin it also starts,
  // on the executor, a wait for its tools and then registers the whole route
  // table again; when the tools do not load it logs "Failed to load tools for
  // <name>" and registers nothing more. The plugin must outlive this handler.
  // Throws std::logic_error for a remote plugin without an executor (nothing
  // is registered then) and whatever handle_routing throws.
  void initialize_plugin(Plugin& plugin) override;

  // One endpoint per route of `router`, in its order, at base prefix + prefix +
  // route path, tagged with the prefix title-cased. A route whose parameter
  // cannot be read from a request, a path the web application refuses and the
  // like throw; the endpoints registered before stay.
  void handle_routing(const std::string& prefix, const std::shared_ptr<Router>& router) override;

  // The same extractor on every call.
  [[nodiscard]] std::shared_ptr<const SchemaExtractor> get_schema_extractor() const override;

  // The record documenting the answers of a route with this declared result:
  // ApiResponse[data, meta] for a (data, meta) pair, ApiResponse[result, Any]
  // otherwise, none without a declared result. When it cannot be made, logs
  // "Error creating response model: <why>. Disabling response model." and
  // gives none.
  [[nodiscard]] static std::optional<record::Type> create_response_model(const std::optional<record::Type>& result);

  // An upload, a list of uploads, or a union holding either (at any depth of
  // unions). Not a list of optional uploads, a map or tuple of them, nor a
  // record whose own fields hold one.
  [[nodiscard]] static bool is_contain_input_file(const record::Type& type);

  // "github" -> "Github", "/google_drive/" -> "Google_Drive": the prefix without
  // its outer slashes, each letter upper case after a non-letter, else lower.
  [[nodiscard]] static std::string tag_for(const std::string& prefix);

 private:
  std::shared_ptr<web::App> app_;
  std::shared_ptr<const WebAppSchemaExtractor> schema_extractor_;
  DeferredRoutes deferred_;
};

}  // namespace vesk::handler
