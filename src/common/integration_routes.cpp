#include "common/integration_routes.hpp"

#include "common/integration_handling.hpp"
#include "handler/decorators.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/route_result.hpp"
#include "handler/router.hpp"
#include "record/type.hpp"

#include <atomic>
#include <memory>
#include <span>

namespace vesk::common {
namespace {

enum class Endpoint { kInitialize, kSelect, kExists, kRemove, kGet, kAuthSchema, kCallback };

struct Row {
  Endpoint endpoint;
  const char* function_name;
  const char* doc;
};

constexpr Row kLinkedAccountRoutes[]{
    {Endpoint::kInitialize, "_handle_initialize_authorization", "Handle integration initialization request."},
    {Endpoint::kSelect, "_handle_select_integration", "Handle integration selection request."},
    {Endpoint::kExists, "_handle_user_has_integration", "Handle user integration existence check."},
    {Endpoint::kRemove, "_handle_remove_integration", "Handle integration removal request."},
    {Endpoint::kGet, "_handle_get_integration", "Handle get integration request."},
    {Endpoint::kAuthSchema, "auth_schema", "Handle authentication schema request."},
    {Endpoint::kCallback, "success_authorize_callback", "Handle successful authorization callback."},
};

constexpr Row kRemoteCatalogueRoutes[]{
    {Endpoint::kInitialize, "_handle_initialize_authorization", "Handle integration initialization request."},
    {Endpoint::kExists, "_handle_user_has_integration", "Handle user integration existence check."},
    {Endpoint::kAuthSchema, "auth_schema", "Handle authentication schema request."},
    {Endpoint::kSelect, "select_integration", ""},
    {Endpoint::kRemove, "remove_integration", ""},
    {Endpoint::kGet, "get_integration", ""},
    {Endpoint::kCallback, "success_authorize_callback", ""},
};

handler::RouteHandlerPtr make_endpoint(const Row& row, IntegrationEndpoints& ops, IntegrationRouteStyle style) {
  using handler::ExposedDefaultHeaders;
  using handler::make_route;
  using handler::param;
  switch (row.endpoint) {
    case Endpoint::kInitialize:
      return make_route(
          row.function_name, row.doc,
          [&ops](const AuthorizationRequest& request, const ExposedDefaultHeaders& headers) {
            return ops.handle_initialize_authorization(request, headers);
          },
          {param(handler::kRequestParam), param(handler::kHeadersParam)});
    case Endpoint::kSelect:
      return make_route(
          row.function_name, row.doc,
          [&ops](const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
            return ops.handle_select_integration(user_identifier, headers);
          },
          {param("user_identifier"), param(handler::kHeadersParam)});
    case Endpoint::kExists:
      return make_route(
          row.function_name, row.doc,
          [&ops](const ExposedDefaultHeaders& headers) { return ops.handle_user_has_integration(headers); },
          {param(handler::kHeadersParam)});
    case Endpoint::kRemove:
      return make_route(
          row.function_name, row.doc,
          [&ops](const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
            return ops.handle_remove_integration(user_identifier, headers);
          },
          {param("user_identifier"), param(handler::kHeadersParam)});
    case Endpoint::kGet:
      return make_route(
          row.function_name, row.doc,
          [&ops](const std::string& user_identifier, const ExposedDefaultHeaders& headers) {
            return ops.handle_get_integration(user_identifier, headers);
          },
          {param("user_identifier"), param(handler::kHeadersParam)});
    case Endpoint::kAuthSchema: {
      // The answer is a JSON Schema document: its keywords ("anyOf",
      // "additionalProperties") must reach the caller as written.
      // A plugin's schemes never change, so the document is built once, on its first
      // request (not here: the plugin may still be under construction).
      // Two first requests may both build it; the first kept serves from then on. (A
      // once-only call would hold the carrier of the second while the first builds.)
      // Answered as constant data: its envelope is written once, not per request.
      // Once built, the document is handed out without an owner's count: the
      // route keeps it as long as it serves, and an answer never outlives the
      // app that holds its route. A count on one shared pointer taken by every
      // request on every carrier was a cache line they all fought over.
      struct Built {
        std::atomic<const handler::ConstantData*> document{nullptr};  // owned once kept
        ~Built() { delete document.load(); }
      };
      auto built = std::make_shared<Built>();
      auto route = handler::mark_public(handler::keep_keys(make_route(
          row.function_name, row.doc,
          [&ops, built](const ExposedDefaultHeaders&) -> handler::RouteResult {
            const handler::ConstantData* document = built->document.load(std::memory_order_acquire);
            if (document == nullptr) {
              auto made = std::make_unique<const handler::ConstantData>(ops.available_auth_schemes().serialize_model());
              if (built->document.compare_exchange_strong(document, made.get(), std::memory_order_acq_rel)) {
                document = made.release();
              }  // else `document` is another request's, kept first
            }
            return std::shared_ptr<const handler::ConstantData>(std::shared_ptr<const handler::ConstantData>(), document);
          },
          {param(handler::kHeadersParam)}, record::type_of<json::Value>())));
      return style == IntegrationRouteStyle::kLinkedAccounts ? handler::exclude_from_mcp(std::move(route)) : route;
    }
    case Endpoint::kCallback:
      return handler::mark_public(std::make_shared<handler::RouteHandler>(
          row.function_name, row.doc,
          std::vector<handler::Param>{{handler::kRequestParam, record::Type::opaque("Request"), std::nullopt}}, std::nullopt,
          [&ops](const handler::RouteArgs& args) { return ops.handle_callback_route(callback_query(args)); }));
  }
  throw std::logic_error("unknown integration endpoint");
}

std::string_view method_and_path(Endpoint endpoint, handler::HttpMethod& method) {
  switch (endpoint) {
    case Endpoint::kInitialize:
      method = handler::HttpMethod::POST;
      return "/integrations";
    case Endpoint::kSelect:
      method = handler::HttpMethod::POST;
      return INTEGRATIONS_WITH_USER_PATH;
    case Endpoint::kExists:
      method = handler::HttpMethod::GET;
      return "/integration-exists";
    case Endpoint::kRemove:
      method = handler::HttpMethod::DELETE;
      return INTEGRATIONS_WITH_USER_PATH;
    case Endpoint::kGet:
      method = handler::HttpMethod::GET;
      return INTEGRATIONS_WITH_USER_PATH;
    case Endpoint::kAuthSchema:
      method = handler::HttpMethod::GET;
      return "/auth-schema";
    case Endpoint::kCallback:
      method = handler::HttpMethod::GET;
      return "/success-authorize-callback";
  }
  throw std::logic_error("unknown integration endpoint");
}

}  // namespace

void register_integration_routes(handler::Router& router, IntegrationEndpoints& endpoints,
                                 IntegrationRouteStyle style) {
  const std::span<const Row> rows =
      style == IntegrationRouteStyle::kLinkedAccounts ? std::span<const Row>(kLinkedAccountRoutes)
                                                      : std::span<const Row>(kRemoteCatalogueRoutes);
  for (const Row& row : rows) {
    handler::HttpMethod method{};
    const std::string_view path = method_and_path(row.endpoint, method);
    router.add_route(method, std::string(path), make_endpoint(row, endpoints, style));
  }
}

}  // namespace vesk::common
