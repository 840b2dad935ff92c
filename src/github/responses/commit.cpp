#include "github/responses/commit.hpp"

#include "github/constants.hpp"
#include "record/typed_record.hpp"

namespace vesk::github {

using record::Record;

const record::RecordType& TreeInfo::record_type() {
  static const auto type =
      Record<TreeInfo>("TreeInfo").field(&TreeInfo::sha, "sha").field(&TreeInfo::url, "url").build();
  return *type;
}

const record::RecordType& Verification::record_type() {
  static const auto type = Record<Verification>("Verification")
                               .field(&Verification::verified, "verified")
                               .field(&Verification::reason, "reason")
                               .field(&Verification::signature, "signature", {.default_value = nullptr})
                               .field(&Verification::payload, "payload", {.default_value = nullptr})
                               .field(&Verification::verified_at, "verified_at", timestamp_field({.default_value = nullptr}))
                               .build();
  return *type;
}

const record::RecordType& CommitDetails::record_type() {
  static const auto type = Record<CommitDetails>("CommitDetails")
                               .field(&CommitDetails::url, "url")
                               .field(&CommitDetails::message, "message")
                               .field(&CommitDetails::tree, "tree")
                               .field(&CommitDetails::comment_count, "comment_count")
                               .field(&CommitDetails::verification, "verification")
                               .field(&CommitDetails::author, "author", {.default_value = nullptr})
                               .field(&CommitDetails::committer, "committer", {.default_value = nullptr})
                               .build();
  return *type;
}

const record::RecordType& CommitParent::record_type() {
  static const auto type = Record<CommitParent>("CommitParent")
                               .field(&CommitParent::sha, "sha")
                               .field(&CommitParent::url, "url")
                               .field(&CommitParent::html_url, "html_url", {.default_value = nullptr})
                               .build();
  return *type;
}

const record::RecordType& CommitStats::record_type() {
  static const auto type = Record<CommitStats>("CommitStats")
                               .field(&CommitStats::additions, "additions")
                               .field(&CommitStats::deletions, "deletions")
                               .field(&CommitStats::total, "total")
                               .build();
  return *type;
}

const record::EnumSpec<FileStatus>& describe_enum(FileStatus) {
  static const record::EnumSpec<FileStatus> spec("FileStatus", {{FileStatus::ADDED, "added"},
                                                                {FileStatus::REMOVED, "removed"},
                                                                {FileStatus::MODIFIED, "modified"},
                                                                {FileStatus::RENAMED, "renamed"},
                                                                {FileStatus::COPIED, "copied"},
                                                                {FileStatus::CHANGED, "changed"},
                                                                {FileStatus::UNCHANGED, "unchanged"}});
  return spec;
}

const record::RecordType& DiffEntry::record_type() {
  static const auto type = Record<DiffEntry>("DiffEntry")
                               .field(&DiffEntry::sha, "sha")
                               .field(&DiffEntry::filename, "filename")
                               .field(&DiffEntry::status, "status")
                               .field(&DiffEntry::additions, "additions")
                               .field(&DiffEntry::deletions, "deletions")
                               .field(&DiffEntry::changes, "changes")
                               .field(&DiffEntry::blob_url, "blob_url")
                               .field(&DiffEntry::raw_url, "raw_url")
                               .field(&DiffEntry::contents_url, "contents_url")
                               .field(&DiffEntry::patch, "patch", {.default_value = nullptr})
                               .field(&DiffEntry::previous_filename, "previous_filename", {.default_value = nullptr})
                               .build();
  return *type;
}

const record::RecordType& Commit::record_type() {
  static const auto type = Record<Commit>("Commit")
                               .field(&Commit::url, "url")
                               .field(&Commit::sha, "sha")
                               .field(&Commit::node_id, "node_id")
                               .field(&Commit::html_url, "html_url")
                               .field(&Commit::comments_url, "comments_url")
                               .field(&Commit::commit, "commit")
                               .field(&Commit::parents, "parents")
                               .field(&Commit::author, "author", {.default_value = nullptr})
                               .field(&Commit::committer, "committer", {.default_value = nullptr})
                               .field(&Commit::stats, "stats", {.default_value = nullptr})
                               .field(&Commit::files, "files", {.default_value = nullptr})
                               .build();
  return *type;
}

Commit Commit::from_dict(const json::Value& data) {
  // A Git identity given as {} is no identity; GitHub sends null for it too.
  if (data.is_object()) {
    const auto* details = data.get_object().if_contains("commit");
    if (details != nullptr && details->is_object()) {
      json::Value copy = data;
      auto& d = copy.get_object()["commit"].get_object();
      for (const char* key : {"author", "committer"}) {
        if (auto* v = d.if_contains(key); v != nullptr && v->is_object() && v->get_object().empty()) *v = nullptr;
      }
      return record::from_json<Commit>(copy);
    }
  }
  return record::from_json<Commit>(data);
}

std::string CommitSearchContext::cache_key() const {
  std::string key = std::string(GITHUB_PR_COMMITS_CACHE_KEY) + "::" + repository;
  if (filters.author && !filters.author->empty()) key += "::author:" + *filters.author;
  if (filters.since_date) key += "::since:" + to_iso(*filters.since_date);
  if (filters.until_date) key += "::until:" + to_iso(*filters.until_date);
  if (filters.fields) {
    json::Array fields;
    for (const auto& f : *filters.fields) fields.emplace_back(f);
    key += "::fields:" + json::dump(fields);
  }
  if (!caller.empty()) key += "::caller:" + caller;
  return key;
}

}  // namespace vesk::github
