#include "github/services/graphql/contributions.hpp"

#include "credentials/scheme.hpp"
#include "github/services/graphql/answer_path.hpp"
#include "github/services/graphql/common.hpp"
#include "github/services/errors.hpp"
#include "github/services/graphql/client.hpp"
#include "github/helpers/private_cache.hpp"
#include "host/cache/cache_service.hpp"
#include "host/logging.hpp"
#include "host/runtime/page_walk.hpp"

#include <chrono>
#include <map>

namespace vesk::github {
namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("github"); }

constexpr std::string_view kCommitNodes = R"(
                repository {
                    owner {
                        login
                    }
                    name
                }
                commitCount
                occurredAt)";
constexpr std::string_view kIssueNodes = R"(
                issue {
                    number
                    state
                    stateReason
                    title
                    createdAt
                })";
constexpr std::string_view kPullRequestNodes = R"(
                pullRequest {
                    number
                    title
                    state
                    createdAt
                })";
constexpr std::string_view kReviewNodes = R"(
                pullRequest {
                    number
                }
                pullRequestReview {
                    state
                    comments {
                        totalCount
                    }
                })";

// One kind's field of contributionsCollection: the repository, then its
// connection; the next-page form reads after a cursor and skips the total.
std::string selection(std::string_view field, std::string_view nodes, bool next_page) {
  std::string out = "\n";
  out += field;
  out += " {\n    repository {\n        owner {\n            login\n        }\n        name\n    }\n";
  out += next_page ? "    contributions(first: $first, after: $fragmentCursor) {\n"
                   : "    contributions(first: $first) {\n        totalCount\n";
  out += "        pageInfo {\n            hasNextPage\n            endCursor\n        }\n        nodes {";
  out += nodes;
  out += "\n        }\n    }\n}\n";
  return out;
}

struct Kind {
  FragmentTypes type;
  std::string_view field;
  std::string_view nodes;
};
constexpr Kind kKinds[] = {
    {FragmentTypes::COMMIT, "commitContributionsByRepository", kCommitNodes},
    {FragmentTypes::ISSUE, "issueContributionsByRepository", kIssueNodes},
    {FragmentTypes::PULL_REQUEST, "pullRequestContributionsByRepository", kPullRequestNodes},
    {FragmentTypes::PULL_REQUEST_REVIEW, "pullRequestReviewContributionsByRepository", kReviewNodes},
};

const Kind& kind_of(FragmentTypes type) {
  for (const auto& kind : kKinds) {
    if (kind.type == type) return kind;
  }
  throw std::invalid_argument("unknown contribution kind");
}

const std::string& cached_selection(FragmentTypes type, bool next_page) {
  static const auto table = [] {
    std::map<std::pair<FragmentTypes, bool>, std::string> out;
    for (const auto& kind : kKinds) {
      out[{kind.type, false}] = selection(kind.field, kind.nodes, false);
      out[{kind.type, true}] = selection(kind.field, kind.nodes, true);
    }
    return out;
  }();
  return table.at({type, next_page});
}

std::string replace_marker(std::string_view text, std::string_view marker, std::string_view with) {
  std::string out(text);
  if (const auto at = out.find(marker); at != std::string::npos) out.replace(at, marker.size(), with);
  return out;
}

const json::Value& required(const json::Object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr) throw GithubRequestError("GitHub's contributions answer lacks " + std::string(key), 502);
  return *value;
}

const json::Object& object_at(const json::Object& object, std::string_view key) {
  const auto* inner = object.if_contains(key);
  if (inner == nullptr || !inner->is_object()) {
    throw GithubRequestError("GitHub's contributions answer lacks " + std::string(key), 502);
  }
  return inner->get_object();
}

std::string repository_name(const json::Object& entry) {
  const auto& repository = object_at(entry, "repository");
  const auto& owner = object_at(repository, "owner");
  const auto& login = required(owner, "login");
  const auto& name = required(repository, "name");
  if (!login.is_string() || !name.is_string()) {
    throw GithubRequestError("GitHub's contributions answer lacks a repository name", 502);
  }
  return std::string(login.get_string()) + "/" + std::string(name.get_string());
}

json::Value field_of(const json::Object& node, std::string_view object, std::string_view key) {
  const auto& inner = object_at(node, object);
  const auto* value = inner.if_contains(key);
  return value ? *value : json::Value(nullptr);
}

// Commit nodes add no items: their count is the repository's total.
void append_items(FragmentTypes type, const json::Array& nodes, json::Array& out) {
  for (const auto& value : nodes) {
    if (!value.is_object()) continue;
    const auto& node = value.get_object();
    switch (type) {
      case FragmentTypes::COMMIT:
        return;
      case FragmentTypes::ISSUE:
        out.push_back(json::Object{{"number", field_of(node, "issue", "number")},
                                   {"title", field_of(node, "issue", "title")},
                                   {"state", field_of(node, "issue", "state")},
                                   {"state_reason", field_of(node, "issue", "stateReason")},
                                   {"created_at", field_of(node, "issue", "createdAt")}});
        break;
      case FragmentTypes::PULL_REQUEST:
        out.push_back(json::Object{{"number", field_of(node, "pullRequest", "number")},
                                   {"title", field_of(node, "pullRequest", "title")},
                                   {"state", field_of(node, "pullRequest", "state")},
                                   {"created_at", field_of(node, "pullRequest", "createdAt")}});
        break;
      case FragmentTypes::PULL_REQUEST_REVIEW: {
        const auto& review = object_at(node, "pullRequestReview");
        json::Value comments = nullptr;
        if (const auto* c = review.if_contains("comments"); c != nullptr && c->is_object()) {
          comments = c->get_object().contains("totalCount") ? c->get_object().at("totalCount") : json::Value(nullptr);
        }
        out.push_back(json::Object{{"number", field_of(node, "pullRequest", "number")},
                                   {"state", review.contains("state") ? review.at("state") : json::Value(nullptr)},
                                   {"comments", comments}});
        break;
      }
    }
  }
}

const json::Array& entries_of(const json::Object& collection, FragmentTypes type) {
  static const json::Array kEmpty;
  const auto* entries = collection.if_contains(kind_of(type).field);
  return entries != nullptr && entries->is_array() ? entries->get_array() : kEmpty;
}

const json::Object& collection_of(const json::Object& data) {
  return answer_object(data, {"user", "contributionsCollection"});
}

std::string kinds_text(const std::vector<FragmentTypes>& kinds) {
  std::string out = "[";
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + describe_enum(kinds[i]).text(kinds[i]) + "'";
  }
  return out + "]";
}

}  // namespace

namespace contributions {

const std::string_view query = R"(
query userContributions(
    $login: String!,
    $from: DateTime,
    $to: DateTime,
    $first: Int,
    $organizationID: ID,
) {
    user(login: $login) {
        contributionsCollection(from: $from, to: $to, organizationID: $organizationID) {
{{fragments}}
        }
    }
}
)";

const std::string_view pagination_query = R"(
query userContributionsPagination(
    $login: String!,
    $from: DateTime,
    $to: DateTime,
    $first: Int,
    $fragmentCursor: String,
    $organizationID: ID,
) {
    user(login: $login) {
        contributionsCollection(from: $from, to: $to, organizationID: $organizationID) {
{{fragment}}
        }
    }
}
)";

std::string_view fragment(FragmentTypes kind) { return cached_selection(kind, false); }
std::string_view pagination_fragment(FragmentTypes kind) { return cached_selection(kind, true); }
std::string_view response_field(FragmentTypes kind) { return kind_of(kind).field; }

std::string first_page_query(const std::vector<FragmentTypes>& kinds) {
  std::string fields;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) fields += "\n";
    fields += fragment(kinds[i]);
  }
  return replace_marker(query, "{{fragments}}", fields);
}

std::string next_page_query(FragmentTypes kind) {
  return replace_marker(pagination_query, "{{fragment}}", pagination_fragment(kind));
}

}  // namespace contributions

std::string to_upper_bound_string(std::string_view date_time) {
  const bool bare_date = date_time.size() == 10 && date_time[4] == '-' && date_time[7] == '-';
  if (!bare_date) return to_datetime_string(date_time);
  // Validated like any other bound, then moved to the day's last second.
  std::string day = to_datetime_string(date_time);
  return day.substr(0, 10) + "T23:59:59Z";
}

json::Object get_user_contributions(http::Client& http, const credentials::AuthenticationScheme& auth_scheme,
                                    host::CacheService& cache_service, const std::string& login,
                                    const std::string& since, const std::string& until,
                                    const std::vector<FragmentTypes>& requested_fragments,
                                    const std::optional<std::string>& organization_id) {
  const std::string from = to_datetime_string(since);
  const std::string to = to_upper_bound_string(until);
  const std::string digest = token_digest(auth_scheme);
  const auto key_of = [&](FragmentTypes kind) {
    const std::string& value = describe_enum(kind).text(kind);
    return host::CacheService::build_key({"github", "contributions", digest, login, from, to,
                                          organization_id ? std::optional<std::string_view>(*organization_id)
                                                          : std::nullopt,
                                          value});
  };
  const auto value_of = [](FragmentTypes kind) { return describe_enum(kind).text(kind); };

  json::Object result;
  for (const auto kind : requested_fragments) result[value_of(kind)] = json::Array{};
  std::vector<FragmentTypes> missing;
  for (const auto kind : requested_fragments) {
    // A failing or garbled cache entry is a miss: the kind is fetched again.
    if (auto cached = get_cached_data(cache_service, key_of(kind), "contributions"); cached && cached->is_array()) {
      log()->info("Retrieved {} contributions from cache for user {}", value_of(kind), login);
      result[value_of(kind)] = std::move(*cached);
    } else {
      missing.push_back(kind);
    }
  }
  if (missing.empty()) {
    log()->info("All requested fragments found in cache for user {}", login);
    return result;
  }
  log()->info("Fetching {} contributions for user {}", kinds_text(missing), login);

  const json::Value organization = organization_id ? json::Value(*organization_id) : json::Value(nullptr);
  const json::Object variables{{"login", login},
                               {"from", from},
                               {"to", to},
                               {"first", DEFAULT_CONTRIBUTIONS_PER_PAGE},
                               {"organizationID", organization}};
  const auto first_page = query_github_gql(http, auth_scheme, contributions::first_page_query(missing), variables);
  const auto& collection = collection_of(first_page);

  for (const auto kind : missing) {
    json::Array repositories;
    // Paging state: repositories whose first page reported more, in answer order.
    std::vector<std::pair<std::string, std::string>> to_page;
    for (const auto& value : entries_of(collection, kind)) {
      if (!value.is_object()) continue;
      const auto& entry = value.get_object();
      const std::string name = repository_name(entry);
      const auto& connection = object_at(entry, "contributions");
      json::Array items;
      append_items(kind, connection_nodes(connection), items);
      repositories.push_back(
          json::Object{{"repository", name}, {"total_count", required(connection, "totalCount")}, {"additional_data", std::move(items)}});
      if (auto cursor = next_page_cursor(connection, std::nullopt, "contributions")) {
        to_page.emplace_back(name, std::move(*cursor));
      }
    }
    for (auto& [name, cursor] : to_page) {
      // Contributions are counted: a cut listing would undercount.
      host::runtime::PageWalk walk;
      for (;;) {
        walk.next_page_or_refuse("listing of " + login + "'s contributions to " + name);
        json::Object page_variables{{"login", login},          {"from", from},     {"to", to},
                                    {"first", DEFAULT_CONTRIBUTIONS_PER_PAGE}, {"fragmentCursor", cursor},
                                    {"organizationID", organization}};
        const auto page = query_github_gql(http, auth_scheme, contributions::next_page_query(kind), page_variables);
        const json::Object* found = nullptr;
        for (const auto& value : entries_of(collection_of(page), kind)) {
          if (value.is_object() && repository_name(value.get_object()) == name) {
            found = &value.get_object();
            break;
          }
        }
        // A page that no longer lists the repository cannot move its cursor:
        // asking again would repeat the same page for ever.
        if (found == nullptr) {
          log()->warn("Stopped paging {} contributions of {}: the page did not list it", value_of(kind), name);
          break;
        }
        const auto& connection = object_at(*found, "contributions");
        walk.add_items(connection_nodes(connection).size());
        for (auto& value : repositories) {
          auto& entry = value.as_object();
          if (entry.at("repository").as_string() != name) continue;
          append_items(kind, connection_nodes(connection), entry["additional_data"].as_array());
          break;
        }
        if (!has_next_page(connection)) break;
        auto next = end_cursor(connection);
        if (!next || *next == cursor) {
          log()->warn("Stopped paging {} contributions of {}: no new cursor", value_of(kind), name);
          break;
        }
        cursor = std::move(*next);
      }
    }
    set_cached_data(cache_service, key_of(kind), repositories, std::chrono::seconds(CONTRIBUTIONS_CACHE_TTL));
    log()->info("Cached {} contributions for user {}", value_of(kind), login);
    result[value_of(kind)] = std::move(repositories);
  }
  for (const auto kind : requested_fragments) {
    log()->info("Collected {} {} contributions", result.at(value_of(kind)).as_array().size(), value_of(kind));
  }
  log()->info("Completed fetching contributions for user {}", login);
  return result;
}

}  // namespace vesk::github
