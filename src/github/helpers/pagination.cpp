#include "github/helpers/pagination.hpp"

#include "record/typed_record.hpp"

#include <algorithm>

namespace vesk::github {
namespace {

bool relation_set(const json::Object& pages, std::string_view name) {
  const auto* v = pages.if_contains(name);
  if (v == nullptr || v->is_null()) return false;
  if (v->is_string()) return !v->get_string().empty();
  if (v->is_int64()) return v->get_int64() != 0;
  return true;
}

std::int64_t entries_in(const json::Value& data) {
  if (data.is_array()) return static_cast<std::int64_t>(data.get_array().size());
  if (data.is_object()) return static_cast<std::int64_t>(data.get_object().size());
  return 0;
}

void put(QueryParams& params, const std::string& name, std::int64_t value) {
  for (auto& [key, v] : params) {
    if (key == name) {
      v = value;
      return;
    }
  }
  params.emplace_back(name, value);
}

}  // namespace

const record::RecordType& GithubPageMeta::record_type() {
  static const auto type = record::Record<GithubPageMeta>("GithubPageMeta")
                               .description("Page metadata of a GitHub listing.")
                               .base<handler::PaginationMeta>()
                               .field(&GithubPageMeta::total_page, "total_page", {.default_value = 0})
                               .field(&GithubPageMeta::has_next, "has_next", {.default_value = false})
                               .field(&GithubPageMeta::has_prev, "has_prev", {.default_value = false})
                               .data_class()
                               .build();
  return *type;
}

json::Object GithubPageMeta::to_json() const {
  return record::to_json(*this).as_object();
}

GithubPageMeta create_github_pagination_meta(http::Client& http, const credentials::AuthenticationScheme& credential,
                                             const json::Object& link_header_pages, std::int64_t per_page,
                                             std::int64_t current_page, std::int64_t current_page_total_data,
                                             const RestRequest& listing) {
  std::int64_t last_page = current_page;
  if (const auto* last = link_header_pages.if_contains("last"); last != nullptr && last->is_int64()) {
    last_page = last->get_int64();
  }
  std::int64_t last_page_count = current_page_total_data;
  if (last_page != current_page) {
    RestRequest last_request = listing;
    put(last_request.params, "per_page", per_page);
    put(last_request.params, "page", last_page);
    last_page_count = entries_in(send_request_to_github(http, credential, last_request).data);
  }
  GithubPageMeta meta;
  meta.page = current_page;
  meta.limit = per_page;
  meta.total = (last_page - 1) * per_page + last_page_count;
  meta.total_page = last_page;
  meta.has_next = relation_set(link_header_pages, "next");
  meta.has_prev = relation_set(link_header_pages, "prev");
  return meta;
}

namespace {

std::int64_t page_count(std::int64_t per_page, std::int64_t total) {
  return per_page > 0 ? (total + per_page - 1) / per_page : 0;
}

}  // namespace

json::Object local_page_meta(std::int64_t page, std::int64_t per_page, std::int64_t total) {
  const std::int64_t total_page = page_count(per_page, total);
  return json::Object{{"page", page},
                      {"limit", per_page},
                      {"total", total},
                      {"total_page", total_page},
                      {"has_next", page < total_page},
                      {"has_prev", page > 1}};
}

std::pair<std::int64_t, std::int64_t> local_page_range(std::int64_t page, std::int64_t per_page,
                                                       std::int64_t total) {
  if (page < 1 || page > page_count(per_page, total)) return {0, 0};
  const std::int64_t first = (page - 1) * per_page;
  return {first, std::min(total, first + per_page)};
}

}  // namespace vesk::github
