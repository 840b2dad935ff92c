#include "handler/web/web_app_http_handler.hpp"

#include "handler/header.hpp"
#include "handler/http_method.hpp"
#include "handler/response/response.hpp"
#include "handler/web/endpoint.hpp"
#include "handler/web/web_app_schema_extractor.hpp"
#include "host/logging.hpp"
#include "record/errors.hpp"
#include "web/app.hpp"
#include "web/response.hpp"

#include <exception>
#include <stdexcept>

namespace vesk::handler {
namespace {

// The plugin handlers log through the process's root logger.
std::shared_ptr<spdlog::logger> root_logger() { return host::logger("root"); }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "<plugin>_<function>", the name the route's MCP tool has: stable while paths
// change, and one plugin's routes never clash with another's.
std::string operation_id_for(const std::string& prefix, const std::string& function) {
  const std::size_t first = prefix.find_first_not_of('/');
  if (first == std::string::npos) return function;
  const std::size_t last = prefix.find_last_not_of('/');
  return prefix.substr(first, last - first + 1) + "_" + function;
}

}  // namespace

WebAppHttpHandler::WebAppHttpHandler(std::shared_ptr<web::App> app, std::string base_api_prefix,
                                     std::shared_ptr<const AuthenticationSchema> authentication_schema,
                                     std::shared_ptr<host::runtime::Executor> executor)
    : HttpHandler(std::move(base_api_prefix), std::move(authentication_schema)),
      app_(std::move(app)),
      schema_extractor_(std::make_shared<WebAppSchemaExtractor>()),
      deferred_(std::move(executor), "the handler", "Failed to register the tools of") {
  if (!app_) throw std::invalid_argument("WebAppHttpHandler needs a web application");
  // A request whose arguments fail validation answers 422 with every error,
  // each with its location, message and type.
  app_->on_exception<record::ValidationError>([](const record::ValidationError& error, const web::Request&) {
    return web::json_response(json::Object{{"detail", error.errors_json()}}, 422);
  });
}

WebAppHttpHandler::~WebAppHttpHandler() = default;

void WebAppHttpHandler::initialize_plugin(Plugin& plugin) {
  deferred_.check_can_defer(plugin);
  HttpHandler::initialize_plugin(plugin);
  // Deferred only once the first pass is done: a load finishing during that pass
  // would otherwise have its tool routes registered by both passes.
  (void)deferred_.defer(
      plugin, [this](Plugin& loaded) { handle_routing(loaded.name(), loaded.router()); },
      [](const std::exception& e) { return std::string(e.what()); });
}

void WebAppHttpHandler::handle_routing(const std::string& prefix, const std::shared_ptr<Router>& router) {
  if (!router) throw std::logic_error("no router for '" + prefix + "'");
  const std::string tag = tag_for(prefix);
  for (const Route& route : router->get_routes()) {
    const std::string prefixed_path = base_api_prefix() + prefix + route.path;
    root_logger()->info("Creating endpoint {} {}", to_string(route.method), prefixed_path);
    const RouteHandler& function = *route.handler;
    const std::optional<record::Type> response_model = create_response_model(function.result_type());
    const std::shared_ptr<const AuthenticationSchema> authentication =
        authentication_schema() && !function.is_public() ? authentication_schema() : nullptr;
    std::vector<ParamPlan> plan = plan_parameters(function, prefixed_path);

    web::RouteOptions options;
    options.name = function.name();
    options.parses_body = parses_body(plan);
    if (!tag.empty()) options.tags.push_back(tag);
    options.doc =
        describe_operation(function, plan, response_model, tag, operation_id_for(prefix, function.name()),
                           authentication != nullptr);
    if (authentication) {
      // The key is in the head: a caller without a valid one is refused before
      // the transport reads its body, and the endpoint takes what the check
      // verified instead of checking the same head again.
      options.head_check = [authentication](const web::Request& request) {
        AuthenticatedKey key = authentication->verify_request_headers(request.headers.entries());
        return web::HeadPass{.memory_owner = key.memory_owner, .verified = std::move(key)};
      };
    }
    app_->add_route(prefixed_path, {std::string(method_name(route.method))},
                    make_endpoint(route.handler, std::move(plan), authentication), std::move(options));
  }
}

std::shared_ptr<const SchemaExtractor> WebAppHttpHandler::get_schema_extractor() const { return schema_extractor_; }

std::optional<record::Type> WebAppHttpHandler::create_response_model(const std::optional<record::Type>& result) {
  if (!result) return std::nullopt;
  try {
    if (result->kind() == record::Kind::kTuple && result->args().size() == 2) {
      return ApiResponse::of(result->args()[0], result->args()[1]);
    }
    return ApiResponse::of(*result, record::Type::any());
  } catch (const std::exception& e) {
    root_logger()->warn("Error creating response model: {}. Disabling response model.", e.what());
    return std::nullopt;
  }
}

bool WebAppHttpHandler::is_contain_input_file(const record::Type& type) {
  switch (type.kind()) {
    case record::Kind::kInputFile:
      return true;
    case record::Kind::kList:
      for (const auto& arg : type.args()) {
        if (arg.kind() == record::Kind::kInputFile) return true;
      }
      return false;
    case record::Kind::kUnion:
      for (const auto& member : type.args()) {
        if (is_contain_input_file(member)) return true;
      }
      return false;
    default:
      return false;
  }
}

std::string WebAppHttpHandler::tag_for(const std::string& prefix) {
  const std::size_t first = prefix.find_first_not_of('/');
  if (first == std::string::npos) return {};
  const std::size_t last = prefix.find_last_not_of('/');
  std::string tag = prefix.substr(first, last - first + 1);
  bool after_letter = false;
  for (char& c : tag) {
    if (is_letter(c)) {
      c = after_letter ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                       : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      after_letter = true;
    } else {
      after_letter = false;
    }
  }
  return tag;
}

}  // namespace vesk::handler
