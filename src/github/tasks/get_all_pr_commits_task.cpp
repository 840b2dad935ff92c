#include "github/tasks/get_all_pr_commits_task.hpp"

#include "credentials/bearer.hpp"
#include "common/callback.hpp"
#include "github/constants.hpp"
#include "github/services/connect.hpp"
#include "github/services/errors.hpp"
#include "github/services/rate_limit.hpp"
#include "github/utils/commit.hpp"
#include "host/cache/cache_service.hpp"
#include "host/errors.hpp"
#include "host/logging.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fan_out.hpp"
#include "host/queue/task_errors.hpp"
#include "host/queue/task_handle.hpp"
#include "host/queue/task_queue.hpp"
#include "host/queue/task_registry.hpp"

#include <chrono>
#include <set>

namespace vesk::github {

namespace get_all_pr_commits_task {
namespace {

std::shared_ptr<spdlog::logger> log() { return host::logger("github.tasks.get_all_pr_commits_task"); }

// The launch credential lives as long as the lists it lets the tasks make, so
// that a retry late in a long chord can still read it; the body deletes it.
constexpr auto kCredentialTtl = std::chrono::seconds(GITHUB_PR_COMMITS_CACHE_TTL);

const json::Object* object_member(const json::Object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_object() ? &value->get_object() : nullptr;
}

std::vector<std::string> texts(const json::Value& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list.get_array()) {
    if (item.is_string()) out.emplace_back(item.get_string());
  }
  return out;
}

// Every pull request the search finds: (number, state).
std::vector<std::pair<json::Value, std::string>> search_pull_requests(http::Client& http,
                                                                      const credentials::AuthenticationScheme& credential,
                                                                      const std::string& query) {
  std::vector<std::pair<json::Value, std::string>> out;
  RestRequest request{.path = "search/issues", .params = {{"q", json::Value(query)}}};
  follow_pages(http, credential, std::move(request), MAXIMUM_ITEM_PER_PAGE, [&](const GithubAPIResponse& answer) {
    const auto* items = answer.data.is_object() ? answer.data.get_object().if_contains("items") : nullptr;
    if (items == nullptr || !items->is_array()) throw GithubRequestError("GitHub's search answered no items", 502);
    for (const auto& item : items->get_array()) {
      if (!item.is_object()) continue;
      const auto* state = item.get_object().if_contains("state");
      out.emplace_back(item.get_object().contains("number") ? item.get_object().at("number") : json::Value(nullptr),
                       state != nullptr && state->is_string() ? std::string(state->get_string()) : std::string());
    }
    return items->get_array().size();
  });
  return out;
}

// Adds the pull request's new commits to the context; answers whether every
// commit of it could be read.
bool extract_pr_commits(const PRCommitConfig& config, const json::Value& pr_number, const std::string& pr_state,
                        std::int64_t& commit_count) {
  CommitSearchContext& context = *config.context;
  try {
    const auto [owner, name] = split_repository(config.repository);
    if (!pr_number.is_int64()) throw std::invalid_argument("the search result has no pull-request number");
    log()->debug("Processing {} PR #{} in {}", pr_state, pr_number.get_int64(), context.repository);
    const auto commits = list_all_pages(config.github_client, config.repo,
                                        "repos/" + path_segment(owner) + "/" + path_segment(name) + "/pulls/" +
                                            std::to_string(pr_number.get_int64()) + "/commits",
                                        {});
    const auto& author = context.filters.author;
    for (const auto& raw : commits) {
      if (author && !author->empty() && !is_author_match(raw, *author)) continue;
      const auto* sha_value = raw.if_contains("sha");
      const std::string sha = sha_value != nullptr && sha_value->is_string() ? std::string(sha_value->get_string()) : "";
      if (context.commit_sha_set.contains(sha)) continue;
      auto record = extract_commit_data(raw, context.repository, context.filters.fields);
      record["pr_number"] = pr_number;
      record["pr_state"] = pr_state;
      record["repository"] = context.repository;
      context.processed_commits.push_back(std::move(record));
      context.commit_sha_set.insert(sha);
      ++commit_count;
    }
    return true;
  } catch (const std::exception& e) {
    log()->error("Error getting commits from PR #{}: {}", json::dump(pr_number), e.what());
    return false;
  }
}

json::Array post_answer(const GithubTaskDeps& deps, json::Array answer, const std::vector<std::string>& urls) {
  if (!deps.webhooks || urls.empty()) return answer;
  json::Array url_list;
  for (const auto& url : urls) url_list.emplace_back(url);
  auto body = [&] { return common::callback::CallbackResult{answer, url_list}; };
  return common::callback::with_callbacks(*deps.webhooks, body)().as_array();
}

}  // namespace

const std::vector<CommitFields> FIELDS{CommitFields::SHA,         CommitFields::MESSAGE,     CommitFields::AUTHOR_NAME,
                                       CommitFields::AUTHOR_EMAIL, CommitFields::AUTHOR_DATE, CommitFields::HTML_URL,
                                       CommitFields::REPOSITORY,  CommitFields::PR_NUMBER,   CommitFields::PR_STATE};

std::string build_pr_search_query(const std::string& repository, const std::optional<std::string>& author,
                                  const std::optional<DateTime>& since_date, const std::optional<DateTime>& until_date) {
  std::string query = "repo:" + repository + " is:pr";
  if (author && !author->empty()) query += " author:" + *author;
  if (since_date) {
    query += until_date ? " created:" + to_date_text(*since_date) + ".." + to_date_text(*until_date)
                        : " created:>=" + to_date_text(*since_date);
  } else if (until_date) {
    query += " created:<=" + to_date_text(*until_date);
  }
  return query;
}

json::Object extract_commit_data(const json::Object& commit_raw, const std::string& repository,
                                 const std::optional<std::vector<std::string>>& fields) {
  std::vector<std::string> names;
  if (fields && !fields->empty()) {
    names = *fields;
  } else {
    for (const auto field : FIELDS) names.push_back(describe_enum(field).text(field));
  }
  const auto git = [&](std::string_view level, std::string_view key) -> json::Value {
    const auto* commit = commit_raw.if_contains("commit");
    if (commit == nullptr) return nullptr;
    if (!commit->is_object()) throw std::invalid_argument("'commit' is not an object");
    const json::Object* holder = &commit->get_object();
    if (!level.empty()) {
      const auto* inner = holder->if_contains(level);
      if (inner == nullptr) return nullptr;
      if (!inner->is_object()) throw std::invalid_argument("'" + std::string(level) + "' is not an object");
      holder = &inner->get_object();
    }
    const auto* value = holder->if_contains(key);
    return value ? *value : json::Value(nullptr);
  };
  const auto top = [&](std::string_view key) {
    const auto* value = commit_raw.if_contains(key);
    return value ? *value : json::Value(nullptr);
  };
  json::Object out;
  for (const auto& name : names) {
    if (out.contains(name)) continue;
    try {
      json::Value value = nullptr;
      if (name == "sha") {
        value = top("sha");
      } else if (name == "message") {
        value = git("", "message");
      } else if (name == "author_name") {
        value = git("author", "name");
      } else if (name == "author_email") {
        value = git("author", "email");
      } else if (name == "author_date") {
        value = git("author", "date");
      } else if (name == "html_url" || name == "url") {
        value = top("html_url");
      } else if (name == "repository") {
        value = json::Value(repository);
      } else {
        continue;
      }
      if (!value.is_null()) out[name] = std::move(value);
    } catch (const std::exception& e) {
      host::logger("github")->warn("Could not extract field {}: {}", name, e.what());
    }
  }
  return out;
}

bool is_author_match(const json::Object& commit_raw, const std::string& author) {
  if (const auto* account = object_member(commit_raw, "author"); account != nullptr && !account->empty()) {
    const auto* login = account->if_contains("login");
    if (login != nullptr && login->is_string() && login->get_string() == author) return true;
  }
  if (const auto* commit = object_member(commit_raw, "commit"); commit != nullptr && !commit->empty()) {
    if (const auto* git_author = object_member(*commit, "author")) {
      const auto* name = git_author->if_contains("name");
      if (name != nullptr && name->is_string() && name->get_string() == author) return true;
    }
  }
  return false;
}

json::Object filters_to_map(const SearchFilters& filters) {
  json::Object out;
  out["author"] = filters.author ? json::Value(*filters.author) : json::Value(nullptr);
  out["since_date"] = filters.since_date ? datetime_argument(*filters.since_date) : json::Value(nullptr);
  out["until_date"] = filters.until_date ? datetime_argument(*filters.until_date) : json::Value(nullptr);
  if (filters.fields) {
    json::Array fields;
    for (const auto& field : *filters.fields) fields.emplace_back(field);
    out["fields"] = std::move(fields);
  } else {
    out["fields"] = nullptr;
  }
  return out;
}

SearchFilters filters_from_map(const json::Object& filters) {
  const auto value = [&](std::string_view key) {
    const auto* v = filters.if_contains(key);
    return v ? *v : json::Value(nullptr);
  };
  SearchFilters out;
  if (const auto author = value("author"); author.is_string()) out.author = std::string(author.get_string());
  out.since_date = read_datetime(value("since_date"));
  out.until_date = read_datetime(value("until_date"));
  if (const auto fields = value("fields"); fields.is_array()) out.fields = texts(fields);
  return out;
}

void collect_repository_commits(http::Client& http, host::CacheService& cache, const std::string& token,
                                const std::string& repository, const SearchFilters& filters,
                                const std::string& caller) {
  CommitSearchContext context{.repository = repository, .filters = filters, .caller = caller};
  const credentials::BearerTokenAuthentication credential(token);
  (void)split_repository(repository);
  const PRCommitConfig config{http, credential, repository, &context, cache};
  const std::string query = build_pr_search_query(repository, filters.author, filters.since_date, filters.until_date);
  log()->info("Searching for all PRs in {} with query: {}", repository, query);
  std::int64_t pr_count = 0;
  std::int64_t commit_count = 0;
  std::vector<std::string> failed;
  for (const auto& [number, state] : search_pull_requests(http, credential, query)) {
    log()->debug("[{}|{}] Processing PR #{}", pr_count, commit_count, json::dump(number));
    ++pr_count;
    if (!extract_pr_commits(config, number, state, commit_count)) {
      failed.push_back("#" + json::dump(number));
    }
  }
  log()->info("Processed {} PRs with {} commits in {}", pr_count, commit_count, repository);
  if (!failed.empty()) {
    // A list missing some pull requests' commits would be served for an hour
    // as if it were complete.
    std::string which;
    for (const auto& f : failed) which += (which.empty() ? "" : ", ") + f;
    throw host::VeskException("Could not read the commits of pull requests " + which + " of " + repository, 502);
  }
  json::Array list;
  for (auto& commit : context.processed_commits) list.push_back(std::move(commit));
  config.cache_service.set(context.cache_key(), json::dump(list), std::chrono::seconds(GITHUB_PR_COMMITS_CACHE_TTL));
}

host::queue::TaskHandle start_commit_search(host::queue::TaskQueue& queue, host::CacheService& cache,
                                            const CommitSearch& search) {
  const std::string caller = token_digest(search.token);
  if (!search.callback_urls.empty()) {
    common::callback::save_callback_urls(
        cache, commit_search_callback_key(caller, generate_search_commit_key(search.repositories, search.filters)),
        search.callback_urls, std::chrono::seconds(GITHUB_PR_COMMITS_CACHE_TTL));
  }
  const auto credential = store_launch_credential(cache, GITHUB_PR_COMMITS_CACHE_KEY, "auth", caller, search.token,
                                                  kCredentialTtl);
  const json::Object filters = filters_to_map(search.filters);
  std::vector<host::queue::TaskSignature> header;
  for (const auto& repository : search.repositories) {
    header.push_back({std::string(kTaskName),
                      {},
                      json::Object{{"auth_key", credential.auth_key},
                                   {"credential_key", credential.credential_key},
                                   {"caller", caller},
                                   {"repository", repository},
                                   {"filters", filters}}});
  }
  json::Array repos;
  for (const auto& repository : search.repositories) repos.emplace_back(repository);
  host::queue::TaskSignature body{std::string(kBodyTaskName),
                                  {},
                                  json::Object{{"resolved_repos", std::move(repos)},
                                               {"filters", filters},
                                               {"summarize", search.summarize},
                                               {"caller", caller},
                                               {"auth_key", credential.auth_key}}};
  return queue.chord(std::move(header), std::move(body));
}

json::Array run_commit_search_inline(const GithubTaskDeps& deps, host::CacheService& cache, const CommitSearch& search) {
  const std::string caller = token_digest(search.token);
  std::vector<std::string> missing;
  for (const auto& repository : search.repositories) {
    if (!get_cached_data(cache, repository, search.filters, caller).second) missing.push_back(repository);
  }
  const auto collect = [&](const std::string& repository) {
    collect_repository_commits(*deps.http, cache, search.token, repository, search.filters, caller);
    return true;
  };
  if (deps.executor) {
    (void)host::runtime::fan_out(*deps.executor, missing, collect,
                               {.credential = github_fan_out_key(caller), .retry_after = github_retry_after});
  } else {
    for (const auto& repository : missing) collect(repository);
  }
  auto [processing, lists] = get_all_cached_data(cache, search.repositories, search.filters, caller);
  if (processing) throw host::VeskException("Processing in progress", 409);
  json::Array errors;
  if (!lists) {
    lists.emplace();
    errors.push_back("Some repositories' commits expired while the search ran; search again");
  }
  auto [answer, out_errors] = get_wrapped_result(search.repositories, *lists, std::move(errors), search.summarize);
  return post_answer(deps, json::Array{std::move(answer), std::move(out_errors)}, search.callback_urls);
}

void register_tasks(host::queue::TaskRegistry& registry, const GithubTaskDeps& deps) {
  registry.add(std::string(kTaskName), [deps](host::queue::TaskContext& context, const json::Array&,
                                              const json::Object& kwargs) -> json::Value {
    const std::string repository = text_arg(kwargs, "repository");
    const std::string caller = text_arg(kwargs, "caller");
    const auto* filters_value = kwargs.if_contains("filters");
    const SearchFilters filters =
        filters_from_map(filters_value != nullptr && filters_value->is_object() ? filters_value->get_object() : json::Object{});
    auto& cache = context.cache();
    if (get_cached_data(cache, repository, filters, caller).second) {
      log()->info("Cache hit in task for {} - skipping processing", repository);
      return nullptr;
    }
    try {
      const std::string token =
          read_launch_credential(cache, text_arg(kwargs, "auth_key"), text_arg(kwargs, "credential_key"));
      collect_repository_commits(*deps.http, cache, token, repository, filters, caller);
      return nullptr;
    } catch (const std::exception& e) {
      CommitSearchContext failed{.repository = repository, .filters = filters, .caller = caller};
      // Also when the requester left: a "processing" mark left behind would
      // answer 409 to every search of the repository until it lapses.
      host::runtime::run_detached("clearing a repository's commits processing mark",
                                  [&] { cache.remove(failed.cache_key()); });
      log()->error("Error processing PR commits from {}: {}", repository, e.what());
      throw host::queue::RetryTask(e);
    }
  });
  registry.add(std::string(kBodyTaskName), [deps](host::queue::TaskContext& context, const json::Array&,
                                                  const json::Object& kwargs) -> json::Value {
    auto& cache = context.cache();
    const std::string caller = text_arg(kwargs, "caller");
    const auto repos_value = kwargs.if_contains("resolved_repos");
    const std::vector<std::string> repos = repos_value ? texts(*repos_value) : std::vector<std::string>{};
    const auto* filters_value = kwargs.if_contains("filters");
    const SearchFilters filters =
        filters_from_map(filters_value != nullptr && filters_value->is_object() ? filters_value->get_object() : json::Object{});
    const auto* summarize = kwargs.if_contains("summarize");
    const std::string callback_key = commit_search_callback_key(caller, generate_search_commit_key(repos, filters));
    if (const auto* auth_key = kwargs.if_contains("auth_key"); auth_key != nullptr && auth_key->is_string()) {
      cache.remove(std::string(auth_key->get_string()));
    }
    log()->info("Chord completed successfully for {} repositories", repos.size());
    std::vector<std::string> urls;
    try {
      auto [processing, lists] = get_all_cached_data(cache, repos, filters, caller);
      if (processing) throw host::VeskException("Processing in progress", 409);
      json::Array errors;
      if (!lists) {
        // A list expired (or was dropped by another search's failed run)
        // after its task ended: answer what is there and say what is not.
        lists.emplace();
        for (const auto& repository : repos) {
          const auto [p, data] = get_cached_data(cache, repository, filters, caller);
          if (data) {
            for (const auto& commit : *data) lists->push_back(commit);
          } else {
            errors.emplace_back("The commits of " + repository + " are no longer cached; search again");
          }
        }
      }
      urls = common::callback::get_callback_urls(cache, callback_key);
      common::callback::delete_callback_urls(cache, callback_key);
      auto [answer, out_errors] =
          get_wrapped_result(repos, *lists, std::move(errors), summarize != nullptr && summarize->is_bool() && summarize->get_bool());
      return post_answer(deps, json::Array{std::move(answer), std::move(out_errors)}, urls);
    } catch (...) {
      // Hooks waiting for an answer that will not come must not wait for the
      // next search with the same filters.
      host::runtime::try_detached("clearing the callback URLs of a failed commit search",
                                  [&] { common::callback::delete_callback_urls(cache, callback_key); });
      throw;
    }
  });
}

}  // namespace get_all_pr_commits_task
}  // namespace vesk::github
