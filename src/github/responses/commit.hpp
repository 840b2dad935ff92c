#pragma once
// Commits as GitHub's REST answers describe them, and the state of one
// repository's pull-request commit search.

#include "github/responses/user.hpp"
#include "github/utils/date_time.hpp"
#include "json/json.hpp"
#include "record/enum_spec.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vesk::http {
class Client;
}
namespace vesk::credentials {
class AuthenticationScheme;
}
namespace vesk::host {
class CacheService;
}

namespace vesk::github {

struct TreeInfo {
  std::string sha;
  std::string url;
  static const record::RecordType& record_type();
};

struct Verification {
  bool verified = false;
  std::string reason;
  std::optional<std::string> signature;
  std::optional<std::string> payload;
  std::optional<DateTime> verified_at;
  static const record::RecordType& record_type();
};

struct CommitDetails {
  std::string url;
  std::string message;
  TreeInfo tree;
  std::int64_t comment_count = 0;
  Verification verification;
  std::optional<GitUser> author;
  std::optional<GitUser> committer;
  static const record::RecordType& record_type();
};

struct CommitParent {
  std::string sha;
  std::string url;
  std::optional<std::string> html_url;
  static const record::RecordType& record_type();
};

struct CommitStats {
  std::int64_t additions = 0;
  std::int64_t deletions = 0;
  std::int64_t total = 0;
  static const record::RecordType& record_type();
};

enum class FileStatus { ADDED, REMOVED, MODIFIED, RENAMED, COPIED, CHANGED, UNCHANGED };
// "added", "removed", ...: GitHub's own texts.
[[nodiscard]] const record::EnumSpec<FileStatus>& describe_enum(FileStatus);

struct DiffEntry {
  std::string sha;
  std::string filename;
  FileStatus status = FileStatus::ADDED;
  std::int64_t additions = 0;
  std::int64_t deletions = 0;
  std::int64_t changes = 0;
  std::string blob_url;
  std::string raw_url;
  std::string contents_url;
  std::optional<std::string> patch;
  std::optional<std::string> previous_filename;
  static const record::RecordType& record_type();
};

struct Commit {
  std::string url;
  std::string sha;
  std::string node_id;
  std::string html_url;
  std::string comments_url;
  CommitDetails commit;
  std::vector<CommitParent> parents;
  std::optional<SimpleUser> author;
  std::optional<SimpleUser> committer;
  std::optional<CommitStats> stats;
  std::optional<std::vector<DiffEntry>> files;

  static const record::RecordType& record_type();
  // Throws record::ValidationError naming every field at fault. A null
  // account (no GitHub user linked to the Git identity) is absent.
  [[nodiscard]] static Commit from_dict(const json::Value& data);
};

// What a pull-request commit search filters by.
struct SearchFilters {
  std::optional<std::string> author;
  std::optional<DateTime> since_date;
  std::optional<DateTime> until_date;
  std::optional<std::vector<std::string>> fields;
};

// One repository's part of a commit search. `cache_key` names the cache entry
// through which the server and the workers share the collected commits.
struct CommitSearchContext {
  std::string repository;  // "owner/name"
  SearchFilters filters;
  std::vector<json::Object> processed_commits;
  std::set<std::string> commit_sha_set;
  bool is_processing = false;
  // The caller's credential digest: commits of private repositories are
  // shared only between searches of the same caller.
  std::string caller;

  // GITHUB_PR_COMMITS_CACHE_KEY, the repository, then "author:", "since:",
  // "until:" and "fields:" parts for what is set, joined with "::". The bounds
  // are written whole (date, time and offset) and the field list as JSON, so
  // two searches share an entry only when everything that shapes the answer
  // is the same; a "caller:" part ends it when `caller` is set.
  [[nodiscard]] std::string cache_key() const;
};

// What one retrieval of pull-request commits works with: the client and the
// caller's credential (together GitHub's repository handle), the repository,
// the search it serves and the cache its list goes to. Built whole, never
// changed; it owns none of them.
struct PRCommitConfig {
  http::Client& github_client;
  const credentials::AuthenticationScheme& repo;
  const std::string repository;  // "owner/name"
  CommitSearchContext* const context;
  host::CacheService& cache_service;
};

}  // namespace vesk::github
