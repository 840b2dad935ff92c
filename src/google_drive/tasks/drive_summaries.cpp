#include "google_drive/tasks/drive_summaries.hpp"

#include "common/cache.hpp"
#include "google_drive/helpers/files.hpp"
#include "google/services/drive_files.hpp"
#include "google_drive/tasks/constants.hpp"
#include "google_drive/tasks/file_types.hpp"
#include "google_drive/tasks/folder_walk.hpp"
#include "google_drive/tasks/summary_counts.hpp"
#include "host/cache/cache_service.hpp"
#include "host/errors.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/page_walk.hpp"

#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <variant>

namespace vesk::google_drive::tasks {
namespace {

// Drive answered something a count cannot use.
host::VeskException bad_answer(const std::string& what) {
  return host::VeskException("Google Drive answered " + what, 502);
}

std::string text_member(const json::Object& item, std::string_view name) {
  const auto* value = item.if_contains(name);
  if (value == nullptr || !value->is_string()) {
    throw bad_answer("a file without \"" + std::string(name) + "\"");
  }
  return std::string(value->as_string());
}

// Every item of every page of a files.list call, within `walk`'s bounds.
template <class Fn>
void for_each_listed(const google::services::GoogleDriveFileService& files, const json::Object& params, Fn&& fn,
                     host::runtime::PageWalk walk = {}) {
  auto pages = files.list_files_iterate(params, walk);
  while (auto page = pages.next()) {
    const auto* object = page->if_object();
    const auto* items = object != nullptr ? object->if_contains("files") : nullptr;
    if (items == nullptr) continue;
    if (!items->is_array()) throw bad_answer("a listing whose \"files\" is not a list");
    for (const auto& item : items->as_array()) {
      if (!item.is_object()) throw bad_answer("a listing with an item that is not an object");
      fn(item.as_object());
    }
  }
}

google::services::GoogleDriveFileService file_service(const DriveAccess& drive) { return {drive.credentials, drive.http}; }

// One item of a folder's listing, in listing order: a file's category or a
// subfolder's id.
struct Listed {
  bool folder = false;
  std::string text;
};

// What the listings of one folder tree found: each folder's items, and the
// subfolders answered from the cache.
struct ListedTree {
  std::unordered_map<std::string, std::vector<Listed>> listings;
  std::unordered_map<std::string, json::Object> stored;
};

// The shared state of one folder-tree count, filled by the listings that run at once.
struct FolderTree {
  host::runtime::ThreadMutex mutex;
  ListedTree found VESK_GUARDED_BY(mutex);
};

// Lists `folder_id`; answers the subfolders that have no stored summary.
std::vector<std::string> list_folder(FolderTree& tree, const std::string& email, const std::string& folder_id,
                                     host::CacheService& cache, const DriveAccess& drive) {
  const json::Object params{
      {"q", "trashed = false and '" + helpers::escape_query_text(folder_id) + "' in parents"},
      {"spaces", "drive"},
      {"pageSize", 100},
      {"fields", "nextPageToken, kind, incompleteSearch, files(id, mimeType)"}};
  std::vector<Listed> listed;
  for_each_listed(file_service(drive), params, [&](const json::Object& item) {
    const std::string mime_type = text_member(item, "mimeType");
    if (mime_type == kFolderMimeType) {
      listed.push_back({true, text_member(item, "id")});
    } else {
      listed.push_back({false, std::string(get_file_type_category(mime_type))});
    }
  });
  std::vector<std::string> descend;
  std::unordered_map<std::string, json::Object> found;
  for (const auto& item : listed) {
    if (!item.folder || found.contains(item.text)) continue;
    // An entry that does not hold counts is not trusted: the subtree is
    // listed again.
    std::optional<json::Object> counts;
    if (const auto stored = cache.get(get_summarize_files_cache_key(email, item.text)); stored && !stored->empty()) {
      counts = as_counts(common::deserialize_cache_data(*stored));
    }
    if (counts) {
      found.emplace(item.text, std::move(*counts));
    } else {
      descend.push_back(item.text);
    }
  }
  std::lock_guard lock(tree.mutex);
  tree.found.listings.emplace(folder_id, std::move(listed));
  for (auto& [id, counts] : found) tree.found.stored.emplace(id, std::move(counts));
  return descend;
}

// Adds up the listed tree from the leaves, storing each listed folder's
// summary as soon as it is complete (so deepest first). A subfolder that is
// one of its own ancestors was counted on the way down and adds nothing.
json::Object add_up(const ListedTree& tree, const std::string& email, const std::string& root,
                    host::CacheService& cache) {
  std::unordered_map<std::string, json::Object> done;
  std::unordered_map<std::string, bool> on_path;
  struct Frame {
    std::string id;
    std::size_t next = 0;
    json::Object counts;
  };
  std::vector<Frame> stack;
  stack.push_back({root});
  on_path[root] = true;
  for (;;) {
    Frame& frame = stack.back();
    const auto& listed = tree.listings.at(frame.id);
    std::optional<std::string> descend;
    for (; frame.next < listed.size(); ++frame.next) {
      const Listed& item = listed[frame.next];
      if (!item.folder) {
        add_count(frame.counts, item.text);
        continue;
      }
      if (const auto it = tree.stored.find(item.text); it != tree.stored.end()) {
        merge_counts(frame.counts, it->second);
      } else if (const auto it2 = done.find(item.text); it2 != done.end()) {
        merge_counts(frame.counts, it2->second);
      } else if (!on_path[item.text]) {
        if (!tree.listings.contains(item.text)) throw std::logic_error("a folder of the tree was not listed");
        descend = item.text;
        break;
      }
    }
    if (descend) {
      on_path[*descend] = true;
      stack.push_back({*descend});  // `frame` is not used past this point
      continue;
    }
    cache.set(get_summarize_files_cache_key(email, frame.id), common::serialize_cache_data(frame.counts),
              GOOGLE_DRIVE_SUMMARIZE_FOLDER_TOTAL_FILES_CACHE_TTL);
    on_path[frame.id] = false;
    Frame finished = std::move(stack.back());
    stack.pop_back();
    if (stack.empty()) return std::move(finished.counts);
    // The parent merges it when it looks at the same item again.
    done.emplace(finished.id, std::move(finished.counts));
  }
}

}  // namespace

std::optional<std::string> get_root_folder_id(const google::services::GoogleDriveFileService& files) {
  const json::Value answer =
      files.list_files({{"q", "'root' in parents"}, {"spaces", "drive"}, {"fields", "files(parents)"}});
  const auto* object = answer.if_object();
  const auto* items = object != nullptr ? object->if_contains("files") : nullptr;
  if (items == nullptr || !items->is_array() || items->as_array().empty()) return std::nullopt;
  const auto* first = items->as_array().front().if_object();
  const auto* parents = first != nullptr ? first->if_contains("parents") : nullptr;
  if (parents == nullptr || !parents->is_array() || parents->as_array().empty()) return std::nullopt;
  const auto& root = parents->as_array().front();
  if (!root.is_string() || root.as_string().empty()) return std::nullopt;
  return std::string(root.as_string());
}

std::vector<std::string> get_all_folders_children_ids(const std::string& parent_folder_id,
                                                      const google::services::GoogleDriveFileService& files) {
  const json::Object params{{"q", "'" + helpers::escape_query_text(parent_folder_id) +
                                      "' in parents and mimeType = 'application/vnd.google-apps.folder' and "
                                      "trashed = false"},
                            {"spaces", "drive"},
                            {"fields", "nextPageToken, kind, incompleteSearch, files(id)"}};
  std::vector<std::string> ids;
  for_each_listed(files, params, [&](const json::Object& item) { ids.push_back(text_member(item, "id")); });
  return ids;
}

std::unordered_set<std::string> get_user_drive_folder_ids(const DriveAccess& drive) {
  const auto root = get_root_folder_id(file_service(drive));
  if (!root) return {};
  struct Found {
    host::runtime::ThreadMutex mutex;
    std::unordered_set<std::string> ids VESK_GUARDED_BY(mutex);
  } found;
  {
    std::lock_guard lock(found.mutex);
    found.ids.insert(*root);
  }
  walk_folder_tree(drive.executor, *root, kMaxFolderDepth, [&](const std::string& folder_id) {
    auto children = get_all_folders_children_ids(folder_id, file_service(drive));
    std::lock_guard lock(found.mutex);
    found.ids.insert(children.begin(), children.end());
    return children;
  });
  std::lock_guard lock(found.mutex);
  return std::move(found.ids);
}

json::Object process_all_files_summary(const std::string& email, host::CacheService& cache, const DriveAccess& drive) {
  const std::string key = get_summarize_all_files_cache_key(email);
  const auto my_drive = get_user_drive_folder_ids(drive);
  const json::Object params{{"q", "trashed = false and mimeType != 'application/vnd.google-apps.folder'"},
                            {"spaces", "drive"},
                            {"pageSize", 100},
                            {"fields", "nextPageToken, kind, incompleteSearch, files(mimeType, parents)"}};
  json::Object all;
  json::Object shared;
  json::Object mine;
  for_each_listed(file_service(drive), params, [&](const json::Object& item) {
    const std::string_view category = get_file_type_category(text_member(item, "mimeType"));
    bool in_my_drive = false;
    if (const auto* parents = item.if_contains("parents"); parents != nullptr && parents->is_array()) {
      const auto& list = parents->as_array();
      in_my_drive = !list.empty() && list.front().is_string() &&
                    my_drive.contains(std::string(list.front().as_string()));
    }
    add_count(all, category);
    add_count(in_my_drive ? mine : shared, category);
  }, host::runtime::PageWalk::counting());  // holds counts, never the files: any number of them
  json::Object summary{{"total_all_files", std::move(all)},
                       {"total_shared_with_me_files", std::move(shared)},
                       {"total_my_drive_files", std::move(mine)}};
  cache.set(key, common::serialize_cache_data(summary), GOOGLE_DRIVE_SUMMARIZE_ALL_FILES_CACHE_TTL);
  return summary;
}

json::Object process_folder_summary(const std::string& email, const std::string& folder_id,
                                    host::CacheService& cache, const DriveAccess& drive) {
  FolderTree tree;
  walk_folder_tree(drive.executor, folder_id, kMaxFolderDepth,
                   [&](const std::string& id) { return list_folder(tree, email, id, cache, drive); });
  // The walk is over: what it found is taken out under the lock, and added
  // up (storing each summary) without it.
  ListedTree found;
  {
    std::lock_guard lock(tree.mutex);
    found = std::move(tree.found);
  }
  return add_up(found, email, folder_id, cache);
}

}  // namespace vesk::google_drive::tasks
