#include "google_admin/routes/groups.hpp"

#include "google/auth/auth.hpp"
#include "google/response/pagination.hpp"
#include "google_admin/helper/list_groups.hpp"
#include "google_admin/requests/groups.hpp"
#include "google_admin/response/groups.hpp"
#include "google_admin/services/groups.hpp"
#include "handler/header.hpp"
#include "handler/make_route.hpp"
#include "handler/router.hpp"
#include "record/typed_record.hpp"

namespace vesk::google_admin::routes {
namespace {

constexpr const char* kListGroupsDoc =
    "List groups in a Google Admin SDK.\n\n"
    "Args:\n"
    "    request: The request object.\n"
    "    http_headers: The HTTP headers.\n\n"
    "Returns:\n"
    "    The list of groups.";

}  // namespace

GoogleAdminGroupsRoutes::GoogleAdminGroupsRoutes(const std::shared_ptr<handler::Router>& router,
                                                 google::GetAuthScheme get_auth_scheme,
                                                 std::shared_ptr<http::Client> http) {
  (void)router->post("/list_groups")(handler::make_route(
      "list_groups", kListGroupsDoc,
      [get_auth_scheme = std::move(get_auth_scheme), http = std::move(http)](
          const requests::ListGroupsRequest& request, const handler::ExposedDefaultHeaders& http_headers) {
        const auto credentials = get_auth_scheme(http_headers);
        const services::GoogleAdminGroupsService groups_service(*credentials, http);
        const json::Value data = helper::list_groups(request, groups_service);
        handler::DataMeta answer;
        const json::Value* groups = data.is_object() ? data.as_object().if_contains("groups") : nullptr;
        answer.data = groups != nullptr ? *groups : json::Value(json::Array{});
        answer.meta = google::response::page_meta(data);
        return answer;
      },
      {handler::param("request"), handler::param("http_headers")},
      record::Type::tuple({record::Type::list(record::type_of<response::Group>()),
                           record::type_of<google::response::PaginationMeta>()})));
}

}  // namespace vesk::google_admin::routes
