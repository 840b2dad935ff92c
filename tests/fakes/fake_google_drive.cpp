#include "fakes/fake_google_drive.hpp"
#include "fakes/hang_guard.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace vesk::fakes {
namespace {

// The parameters of each method besides the standard ones.
const std::set<std::string> kListParams{"q",         "pageSize",  "pageToken", "orderBy", "corpora", "driveId",
                                        "spaces",    "includeItemsFromAllDrives", "supportsAllDrives",
                                        "includePermissionsForView", "includeLabels"};
const std::set<std::string> kGetParams{"supportsAllDrives", "includePermissionsForView", "includeLabels",
                                       "acknowledgeAbuse"};
const std::set<std::string> kCreateParams{"uploadType",        "supportsAllDrives",        "keepRevisionForever",
                                          "ocrLanguage",       "useContentAsIndexableText", "ignoreDefaultVisibility",
                                          "includePermissionsForView", "includeLabels"};
const std::set<std::string> kUpdateParams{"uploadType",  "addParents",  "removeParents", "keepRevisionForever",
                                          "ocrLanguage", "useContentAsIndexableText", "supportsAllDrives",
                                          "includePermissionsForView", "includeLabels"};
const std::set<std::string> kCopyParams{"keepRevisionForever", "ignoreDefaultVisibility", "ocrLanguage",
                                        "supportsAllDrives", "includePermissionsForView", "includeLabels"};
const std::set<std::string> kDeleteParams{"supportsAllDrives"};
const std::set<std::string> kExportParams{"mimeType"};
const std::set<std::string> kDownloadParams{"mimeType", "revisionId"};

// Drive's export table (about.exportFormats): the only types each Google type
// exports to. Anything else is refused, whatever a test seeded.
const std::map<std::string, std::set<std::string>>& export_formats() {
  static const std::map<std::string, std::set<std::string>> formats{
      {"application/vnd.google-apps.document",
       {"application/rtf", "application/vnd.oasis.opendocument.text", "text/html", "application/pdf",
        "text/markdown", "text/x-markdown", "application/epub+zip", "application/zip",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "text/plain"}},
      {"application/vnd.google-apps.spreadsheet",
       {"application/x-vnd.oasis.opendocument.spreadsheet", "text/tab-separated-values", "application/pdf",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "text/csv", "application/zip",
        "application/vnd.oasis.opendocument.spreadsheet"}},
      {"application/vnd.google-apps.presentation",
       {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
        "application/vnd.oasis.opendocument.presentation", "application/pdf", "text/plain"}},
      {"application/vnd.google-apps.drawing", {"application/pdf", "image/jpeg", "image/png", "image/svg+xml"}},
      {"application/vnd.google-apps.script", {"application/vnd.google-apps.script+json"}},
      {"application/vnd.google-apps.form", {"application/zip"}},
      {"application/vnd.google-apps.jam", {"application/pdf"}},
      {"application/vnd.google-apps.site", {"text/plain"}},
      {"application/vnd.google-apps.mail-layout", {"text/plain"}},
      {"application/vnd.google-apps.vid", {"video/mp4"}},
  };
  return formats;
}
const std::set<std::string> kRevisionParams{"acknowledgeAbuse"};
const std::set<std::string> kPermCreateParams{"emailMessage",      "moveToNewOwnersRoot", "sendNotificationEmail",
                                              "supportsAllDrives", "transferOwnership",   "useDomainAdminAccess",
                                              "enforceExpansiveAccess"};
const std::set<std::string> kPermListParams{"includePermissionsForView", "pageSize", "pageToken", "supportsAllDrives",
                                            "useDomainAdminAccess"};
const std::set<std::string> kPermGetParams{"supportsAllDrives", "useDomainAdminAccess"};
const std::set<std::string> kPermUpdateParams{"removeExpiration", "supportsAllDrives", "transferOwnership",
                                              "useDomainAdminAccess", "enforceExpansiveAccess"};
const std::set<std::string> kPermDeleteParams{"supportsAllDrives", "useDomainAdminAccess", "enforceExpansiveAccess"};
const std::set<std::string> kCommentParams{"includeDeleted", "pageSize", "pageToken", "startModifiedTime"};

Reply invalid_param(const std::string& name) { return FakeGoogle::unknown_param_error(name); }

// The members of Drive's File and Permission resources.
const std::set<std::string> kFileFields{
    "kind",           "driveId",          "fileExtension",   "copyRequiresWriterPermission", "md5Checksum",
    "contentHints",   "writersCanShare",  "viewedByMe",      "mimeType",                     "exportLinks",
    "parents",        "thumbnailLink",    "iconLink",        "shared",                       "lastModifyingUser",
    "owners",         "headRevisionId",   "sharingUser",     "webViewLink",                  "webContentLink",
    "size",           "viewersCanCopyContent", "permissions", "hasThumbnail",                "spaces",
    "folderColorRgb", "id",               "name",            "description",                  "starred",
    "trashed",        "explicitlyTrashed", "createdTime",    "modifiedTime",                 "modifiedByMeTime",
    "viewedByMeTime", "sharedWithMeTime", "quotaBytesUsed",  "version",                      "originalFilename",
    "ownedByMe",      "fullFileExtension", "properties",     "appProperties",                "isAppAuthorized",
    "teamDriveId",    "capabilities",     "hasAugmentedPermissions", "trashingUser",         "thumbnailVersion",
    "trashedTime",    "modifiedByMe",     "permissionIds",   "imageMediaMetadata",           "videoMediaMetadata",
    "shortcutDetails", "contentRestrictions", "resourceKey", "linkShareMetadata",            "labelInfo",
    "sha1Checksum",   "sha256Checksum",   "inheritedPermissionsDisabled", "downloadRestrictions"};
const std::set<std::string> kPermissionFields{
    "id",          "displayName", "type",        "kind",    "permissionDetails", "photoLink",
    "emailAddress", "role",       "allowFileDiscovery", "domain", "expirationTime", "teamDrivePermissionDetails",
    "deleted",     "view",        "pendingOwner", "inheritedPermissionsDisabled"};

// The members of a FileList, besides its files.
const std::set<std::string> kFileListFields{"kind", "nextPageToken", "incompleteSearch", "files"};

// One top-level entry of a "fields" selection: the name and what its "(...)"
// selects inside it ("files(id,name)" -> files, "id,name").
struct Selected {
  std::string name;
  std::string inner;
};

// The top-level entries of a selection; a comma inside parentheses belongs to
// the entry's sub-selection, and a "a/b" path is selected by its head "a".
std::vector<Selected> selection_entries(const std::string& fields) {
  std::vector<Selected> out;
  const auto trimmed = [](std::string text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string{};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
  };
  const auto add = [&](const std::string& entry) {
    const auto open = entry.find('(');
    Selected selected{trimmed(entry.substr(0, open)), ""};
    if (open != std::string::npos) selected.inner = entry.substr(open + 1, entry.rfind(')') - open - 1);
    selected.name = selected.name.substr(0, selected.name.find('/'));
    out.push_back(std::move(selected));
  };
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i] == '(') ++depth;
    if (fields[i] == ')') --depth;
    if (fields[i] == ',' && depth == 0) {
      add(fields.substr(start, i - start));
      start = i + 1;
    }
  }
  add(fields.substr(start));
  return out;
}

// The first name of the selection its resource lacks ("*" selects all); with
// `items`, the selection is of a list whose "files(...)" selects in the File.
std::optional<std::string> unknown_selected(const std::optional<std::string>& fields, const std::set<std::string>& members,
                                            bool items = false) {
  if (!fields || fields->empty() || *fields == "*") return std::nullopt;
  for (const auto& entry : selection_entries(*fields)) {
    if (!members.contains(entry.name)) return entry.name;
    if (!items || entry.name != "files" || entry.inner.empty()) continue;
    if (auto bad = unknown_selected(entry.inner, kFileFields)) return bad;
  }
  return std::nullopt;
}

Reply invalid_selection(const std::string& name) {
  return FakeGoogle::api_error(400, "Invalid field selection " + name, "invalidParameter");
}

Reply not_found(const std::string& id) {
  return FakeGoogle::api_error(404, "File not found: " + id + ".", "notFound");
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// One clause of the "q" subset as a predicate over a file.
struct Clause {
  enum Kind { kInParents, kTrashed, kMimeIs, kMimeIsNot, kAnyOf } kind;
  std::string text;
  bool flag = false;
  // kAnyOf: alternatives, each a conjunction.
  std::vector<std::vector<Clause>> any = {};
};

// Reads a quoted Drive query text at `pos` (after the opening quote).
std::optional<std::string> quoted(const std::string& q, std::size_t& pos) {
  std::string out;
  while (pos < q.size()) {
    const char c = q[pos++];
    if (c == '\\') {
      if (pos >= q.size()) return std::nullopt;
      out.push_back(q[pos++]);
    } else if (c == '\'') {
      return out;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

// Reads "and"/"or" of clauses with parentheses; "and" binds tighter.
class QueryParser {
 public:
  explicit QueryParser(const std::string& q) : q_(q) {}

  std::optional<std::vector<Clause>> parse() {
    auto any = alternatives();
    skip();
    if (!any || pos_ != q_.size()) return std::nullopt;
    if (any->size() == 1) return std::move(any->front());
    return std::vector<Clause>{Clause{Clause::kAnyOf, "", false, std::move(*any)}};
  }

 private:
  void skip() {
    while (pos_ < q_.size() && q_[pos_] == ' ') ++pos_;
  }
  bool word(std::string_view w) {
    skip();
    if (q_.compare(pos_, w.size(), w) != 0) return false;
    pos_ += w.size();
    return true;
  }
  std::optional<std::vector<std::vector<Clause>>> alternatives() {
    std::vector<std::vector<Clause>> out;
    do {
      auto all = conjunction();
      if (!all) return std::nullopt;
      out.push_back(std::move(*all));
    } while (word("or "));
    return out;
  }
  std::optional<std::vector<Clause>> conjunction() {
    std::vector<Clause> out;
    do {
      auto clause = term();
      if (!clause) return std::nullopt;
      out.push_back(std::move(*clause));
    } while (word("and "));
    return out;
  }
  std::optional<Clause> term() {
    skip();
    if (pos_ < q_.size() && q_[pos_] == '(') {
      ++pos_;
      auto any = alternatives();
      if (!any || !word(")")) return std::nullopt;
      return Clause{Clause::kAnyOf, "", false, std::move(*any)};
    }
    if (pos_ < q_.size() && q_[pos_] == '\'') {
      ++pos_;
      auto id = quoted(q_, pos_);
      if (!id || !word("in") || !word("parents")) return std::nullopt;
      return Clause{Clause::kInParents, *id};
    }
    if (word("trashed")) {
      if (!word("=")) return std::nullopt;
      if (word("false")) return Clause{Clause::kTrashed, "", false};
      if (word("true")) return Clause{Clause::kTrashed, "", true};
      return std::nullopt;
    }
    if (word("mimeType")) {
      const bool negated = word("!=");
      if (!negated && !word("=")) return std::nullopt;
      skip();
      if (pos_ >= q_.size() || q_[pos_] != '\'') return std::nullopt;
      ++pos_;
      auto type = quoted(q_, pos_);
      if (!type) return std::nullopt;
      return Clause{negated ? Clause::kMimeIsNot : Clause::kMimeIs, *type};
    }
    return std::nullopt;
  }

  const std::string& q_;
  std::size_t pos_ = 0;
};

std::optional<std::vector<Clause>> parse_query(const std::string& q) { return QueryParser(q).parse(); }

// The parts of a multipart/related body: metadata JSON, then the content.
std::optional<std::pair<std::string, std::string>> related_parts(const RecordedRequest& r) {
  const std::string type = r.header("Content-Type");
  const auto at = type.find("boundary=");
  if (at == std::string::npos) return std::nullopt;
  std::string boundary = type.substr(at + 9);
  if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string dash = "--" + boundary;
  std::vector<std::string> parts;
  std::size_t pos = r.body.find(dash);
  while (pos != std::string::npos) {
    pos += dash.size();
    if (r.body.compare(pos, 2, "--") == 0) break;
    const auto next = r.body.find("\r\n" + dash, pos);
    if (next == std::string::npos) return std::nullopt;
    const auto header_end = r.body.find("\r\n\r\n", pos);
    if (header_end == std::string::npos || header_end > next) return std::nullopt;
    parts.push_back(r.body.substr(header_end + 4, next - header_end - 4));
    pos = next + 2;
  }
  if (parts.size() != 2) return std::nullopt;
  return std::make_pair(parts[0], parts[1]);
}

// Drive takes the chunks of a resumable upload in multiples of this, all but the last.
constexpr std::size_t kUploadChunkUnit = 256 * 1024;

struct ContentRange {
  std::optional<std::size_t> first;  // none: "bytes */TOTAL"
  std::optional<std::size_t> last;
  std::optional<std::size_t> total;  // none: "*"
};

// "bytes FIRST-LAST/TOTAL", "bytes */TOTAL" or "bytes FIRST-LAST/*".
std::optional<ContentRange> parse_content_range(const std::string& header) {
  constexpr std::string_view kPrefix = "bytes ";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  const std::string rest = header.substr(kPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string span = rest.substr(0, slash);
  const std::string total = rest.substr(slash + 1);
  const auto number = [](const std::string& text) -> std::optional<std::size_t> {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return static_cast<std::size_t>(std::stoull(text));
  };
  ContentRange out;
  if (total != "*") {
    out.total = number(total);
    if (!out.total) return std::nullopt;
  }
  if (span == "*") return out.total ? std::optional(out) : std::nullopt;
  const auto dash = span.find('-');
  if (dash == std::string::npos) return std::nullopt;
  out.first = number(span.substr(0, dash));
  out.last = number(span.substr(dash + 1));
  if (!out.first || !out.last || *out.last < *out.first) return std::nullopt;
  return out;
}

// A session's 308: the bytes it holds, none without a Range header.
Reply held_range(std::size_t held) {
  Reply reply = Reply::text("", 308);
  if (held > 0) reply.with_header("Range", "bytes=0-" + std::to_string(held - 1));
  return reply;
}

}  // namespace

struct FakeGoogleDrive::State {
  explicit State(FakeGoogle& g) : google(g) {}

  FakeGoogle& google;
  mutable std::mutex mutex;
  std::map<std::string, FakeDriveFile> files;
  std::vector<std::string> order;  // ids in creation order
  std::map<std::string, std::vector<json::Object>> permissions;
  std::map<std::string, std::vector<json::Object>> comments;
  // A resumable upload session, from its opening request to its last byte.
  struct Session {
    RecordedRequest opening;  // its metadata body, "fields" and token
    std::string target;       // the file an update replaces; empty for a create
    std::optional<std::size_t> declared;  // X-Upload-Content-Length
    std::string received;
    std::optional<Reply> finished;        // the answer once complete
  };
  std::map<std::string, Session> sessions;  // upload id -> session
  // Data chunks answered with a status instead of being stored: chunk number
  // (counted over all sessions from the setting on, first is 1) -> status.
  std::map<int, int> failing_chunks;
  int chunks_seen = 0;
  int cancelled_sessions = 0;
  std::map<std::string, std::string> operations;   // operation name -> file id
  std::map<std::string, int> operation_polls;
  int download_polls = 1;
  int max_page_size = 1000;
  std::chrono::milliseconds list_delay{0};
  std::chrono::milliseconds link_delay{0};
  std::chrono::milliseconds export_delay{0};
  std::map<std::string, int> failing_listings;  // folder id -> status
  bool listings_held = false;
  std::condition_variable listings_released;
  int next_id = 1;

  std::string new_id(const char* prefix) { return prefix + std::to_string(next_id++); }

  json::Object resource(const FakeDriveFile& f) const {
    json::Object out{{"kind", "drive#file"}, {"id", f.id}, {"name", f.name}, {"mimeType", f.mime_type}};
    json::Array parents;
    for (const auto& p : f.parents) parents.emplace_back(p);
    out["parents"] = parents;
    out["trashed"] = f.trashed;
    if (f.mime_type.rfind("application/vnd.google-apps.", 0) != 0) out["size"] = std::to_string(f.content.size());
    if (!f.owner.empty()) {
      out["owners"] = json::Array{json::Object{{"kind", "drive#user"}, {"emailAddress", f.owner}}};
    }
    if (!f.modified_by_me_time.empty()) out["modifiedByMeTime"] = f.modified_by_me_time;
    if (!f.viewed_by_me_time.empty()) out["viewedByMeTime"] = f.viewed_by_me_time;
    return out;
  }

  // The resource cut to "fields" as far as the fake understands it: "*" or
  // top-level names, each whole with any sub-selection. A name the File lacks
  // is refused (checked by the routes before they change anything).
  json::Object selected(const FakeDriveFile& f, const std::optional<std::string>& fields) const {
    json::Object all = resource(f);
    if (!fields || *fields == "*") return all;
    json::Object out;
    for (const auto& entry : selection_entries(*fields)) {
      if (const auto* v = all.if_contains(entry.name)) out[entry.name] = *v;
    }
    return out;
  }

  bool matches(const FakeDriveFile& f, const std::vector<Clause>& clauses) const {
    for (const auto& c : clauses) {
      switch (c.kind) {
        case Clause::kInParents: {
          const std::string parent = c.text == "root" ? FakeGoogleDrive::root_id() : c.text;
          if (std::find(f.parents.begin(), f.parents.end(), parent) == f.parents.end()) return false;
          break;
        }
        case Clause::kTrashed:
          if (f.trashed != c.flag) return false;
          break;
        case Clause::kMimeIs:
          if (f.mime_type != c.text) return false;
          break;
        case Clause::kMimeIsNot:
          if (f.mime_type == c.text) return false;
          break;
        case Clause::kAnyOf:
          if (std::none_of(c.any.begin(), c.any.end(), [&](const auto& all) { return matches(f, all); })) return false;
          break;
      }
    }
    return true;
  }

  void apply_metadata(FakeDriveFile& f, const json::Object& meta) {
    if (const auto* v = meta.if_contains("name"); v && v->is_string()) f.name = std::string(v->as_string());
    if (const auto* v = meta.if_contains("mimeType"); v && v->is_string()) f.mime_type = std::string(v->as_string());
    if (const auto* v = meta.if_contains("parents"); v && v->is_array()) {
      f.parents.clear();
      for (const auto& p : v->as_array()) f.parents.emplace_back(p.as_string());
    }
  }
};

FakeGoogleDrive::FakeGoogleDrive(FakeGoogle& google) : state_(std::make_shared<State>(google)) {
  auto s = state_;
  FakeServer& server = google.server();
  // Every Drive route first checks the bearer token as Google does.
  server.on("GET", "/drive/v3/files", google.guarded([s](const RecordedRequest& r) -> Reply {
    if (auto bad = FakeGoogle::unknown_param(r, kListParams)) return invalid_param(*bad);
    if (auto bad = unknown_selected(r.query_param("fields"), kFileListFields, true)) return invalid_selection(*bad);
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(s->mutex);
      delay = s->list_delay;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    {
      std::unique_lock lock(s->mutex);
      s->listings_released.wait_for(lock, vesk::testing::kHangGuard, [&] { return !s->listings_held; });
    }
    std::vector<Clause> clauses;
    if (const auto q = r.query_param("q")) {
      auto parsed = parse_query(*q);
      if (!parsed) return FakeGoogle::api_error(400, "Invalid Value", "invalid");
      clauses = std::move(*parsed);
    }
    int page_size = 100;
    if (const auto size = r.query_param("pageSize")) page_size = std::stoi(*size);
    if (page_size < 1 || page_size > 1000) return FakeGoogle::api_error(400, "Invalid pageSize", "invalid");
    std::size_t offset = 0;
    if (const auto token = r.query_param("pageToken")) {
      if (token->rfind("page-", 0) != 0) return FakeGoogle::api_error(400, "Invalid pageToken", "invalid");
      offset = std::stoul(token->substr(5));
    }
    std::lock_guard lock(s->mutex);
    for (const auto& clause : clauses) {
      if (clause.kind != Clause::kInParents) continue;
      if (const auto failing = s->failing_listings.find(clause.text); failing != s->failing_listings.end()) {
        return FakeGoogle::api_error(failing->second, "Listing refused", "backendError");
      }
      // Drive refuses a parent it cannot find, naming no id.
      if (clause.text != "root" && clause.text != FakeGoogleDrive::root_id() && !s->files.contains(clause.text)) {
        return not_found("");
      }
    }
    page_size = std::min(page_size, s->max_page_size);
    std::vector<const FakeDriveFile*> hits;
    for (const auto& id : s->order) {
      const auto& f = s->files.at(id);
      if (s->matches(f, clauses)) hits.push_back(&f);
    }
    if (const auto order = r.query_param("orderBy")) {
      const auto words = split(*order, ' ');
      const std::string key = words[0];
      const bool desc = words.size() > 1 && words[1] == "desc";
      if (key != "modifiedByMeTime" && key != "viewedByMeTime" && key != "name") {
        return FakeGoogle::api_error(400, "Invalid orderBy", "invalid");
      }
      const auto stamp = [&key](const FakeDriveFile* f) {
        return key == "name" ? f->name : key == "modifiedByMeTime" ? f->modified_by_me_time : f->viewed_by_me_time;
      };
      std::stable_sort(hits.begin(), hits.end(), [&](const auto* a, const auto* b) {
        // Files without the stamp come last either way, as Drive lists them.
        if (stamp(a).empty() != stamp(b).empty()) return stamp(b).empty();
        return desc ? stamp(a) > stamp(b) : stamp(a) < stamp(b);
      });
    }
    json::Array files;
    for (std::size_t i = offset; i < hits.size() && files.size() < static_cast<std::size_t>(page_size); ++i) {
      files.emplace_back(s->resource(*hits[i]));
    }
    json::Object answer{{"kind", "drive#fileList"}, {"incompleteSearch", false}, {"files", files}};
    if (offset + files.size() < hits.size()) answer["nextPageToken"] = "page-" + std::to_string(offset + files.size());
    return Reply::json(answer);
  }));

  const auto create = [s](const RecordedRequest& r, const json::Object& meta, std::string content) -> Reply {
    if (auto bad = FakeGoogle::unknown_member(meta, kFileFields)) return FakeGoogle::unknown_member_error(*bad);
    if (auto bad = unknown_selected(r.query_param("fields"), kFileFields)) return invalid_selection(*bad);
    std::lock_guard lock(s->mutex);
    FakeDriveFile f;
    f.id = s->new_id("file-");
    f.name = "Untitled";
    s->apply_metadata(f, meta);
    for (const auto& parent : f.parents) {
      if (!s->files.contains(parent)) return not_found(parent);
    }
    f.content = std::move(content);
    if (const auto holder = s->google.token_holder(r)) f.owner = holder->email;
    s->order.push_back(f.id);
    const json::Object answer = s->selected(f, r.query_param("fields"));
    s->files.emplace(f.id, std::move(f));
    return Reply::json(answer);
  };

  server.on("POST", "/drive/v3/files", google.guarded([create](const RecordedRequest& r) -> Reply {
    if (auto bad = FakeGoogle::unknown_param(r, kCreateParams)) return invalid_param(*bad);
    const json::Value body = r.body.empty() ? json::Value(json::Object{}) : r.json();
    return create(r, body.as_object(), "");
  }));

  // Opens a session for a create (`target` empty) or an update of `target`.
  const auto open_session = [s](const RecordedRequest& r, const std::string& target) -> Reply {
    if (!r.body.empty()) {
      if (auto bad = FakeGoogle::unknown_member(r.json().as_object(), kFileFields)) {
        return FakeGoogle::unknown_member_error(*bad);
      }
    }
    std::optional<std::size_t> declared;
    if (r.has_header("X-Upload-Content-Length")) {
      try {
        declared = std::stoull(r.header("X-Upload-Content-Length"));
      } catch (const std::exception&) {
        return FakeGoogle::api_error(400, "Invalid X-Upload-Content-Length header.", "badRequest");
      }
    }
    std::lock_guard lock(s->mutex);
    if (!target.empty() && !s->files.contains(target)) return not_found(target);
    const std::string id = s->new_id("upload-");
    s->sessions[id] = State::Session{.opening = r, .target = target, .declared = declared};
    return Reply::json(json::Object{}).with_header(
        "Location", "https://www.googleapis.com/upload/drive/v3/files?uploadType=resumable&upload_id=" + id);
  };

  server.on("POST", "/upload/drive/v3/files", google.guarded([create, open_session](const RecordedRequest& r) -> Reply {
    if (auto bad = FakeGoogle::unknown_param(r, kCreateParams)) return invalid_param(*bad);
    const std::string type = r.query_param("uploadType").value_or("");
    if (type == "media") return create(r, json::Object{}, r.body);
    if (type == "multipart") {
      const auto parts = related_parts(r);
      if (!parts) return FakeGoogle::api_error(400, "Malformed multipart body.", "badContent");
      return create(r, json::parse(parts->first).as_object(), parts->second);
    }
    if (type == "resumable") return open_session(r, "");
    return FakeGoogle::api_error(400, "Invalid uploadType", "invalid");
  }));


  const auto update = [s](const RecordedRequest& r, const std::string& id, const json::Object& meta,
                          const std::optional<std::string>& content) -> Reply {
    if (auto bad = FakeGoogle::unknown_member(meta, kFileFields)) return FakeGoogle::unknown_member_error(*bad);
    if (auto bad = unknown_selected(r.query_param("fields"), kFileFields)) return invalid_selection(*bad);
    std::lock_guard lock(s->mutex);
    const auto it = s->files.find(id);
    if (it == s->files.end()) return not_found(id);
    FakeDriveFile& f = it->second;
    if (meta.contains("parents")) {
      return FakeGoogle::api_error(403, "The parents field is not directly writable in update requests.",
                                   "fieldNotWritable");
    }
    s->apply_metadata(f, meta);
    if (const auto add = r.query_param("addParents")) {
      for (const auto& p : split(*add, ',')) {
        if (!s->files.contains(p)) return not_found(p);
        if (std::find(f.parents.begin(), f.parents.end(), p) == f.parents.end()) f.parents.push_back(p);
      }
    }
    if (const auto remove = r.query_param("removeParents")) {
      for (const auto& p : split(*remove, ',')) std::erase(f.parents, p);
    }
    if (content) f.content = *content;
    return Reply::json(s->selected(f, r.query_param("fields")));
  };

  server.on_regex("PATCH", "/drive/v3/files/([^/]+)", google.guarded([update](const RecordedRequest& r) -> Reply {
    if (auto bad = FakeGoogle::unknown_param(r, kUpdateParams)) return invalid_param(*bad);
    const json::Value body = r.body.empty() ? json::Value(json::Object{}) : r.json();
    return update(r, r.matches[1], body.as_object(), std::nullopt);
  }));
  server.on_regex("PATCH", "/upload/drive/v3/files/([^/]+)",
                  google.guarded([update, open_session](const RecordedRequest& r) -> Reply {
    if (auto bad = FakeGoogle::unknown_param(r, kUpdateParams)) return invalid_param(*bad);
    const std::string type = r.query_param("uploadType").value_or("");
    if (type == "media") return update(r, r.matches[1], json::Object{}, r.body);
    if (type == "multipart") {
      const auto parts = related_parts(r);
      if (!parts) return FakeGoogle::api_error(400, "Malformed multipart body.", "badContent");
      return update(r, r.matches[1], json::parse(parts->first).as_object(), parts->second);
    }
    if (type == "resumable") return open_session(r, r.matches[1]);
    return FakeGoogle::api_error(400, "Invalid uploadType", "invalid");
  }));

  // The session's chunks, its status query and its cancellation, as Drive's
  // resumable protocol has them.
  server.on("PUT", "/upload/drive/v3/files", google.guarded([s, create, update](const RecordedRequest& r) -> Reply {
    const std::string id = r.query_param("upload_id").value_or("");
    const auto range = parse_content_range(r.header("Content-Range"));
    if (!range) return FakeGoogle::api_error(400, "Invalid Content-Range header.", "badRequest");
    RecordedRequest opening;
    std::string target;
    std::string content;
    {
      std::lock_guard lock(s->mutex);
      const auto it = s->sessions.find(id);
      if (it == s->sessions.end()) return FakeGoogle::api_error(404, "Upload session not found", "notFound");
      State::Session& session = it->second;
      if (session.finished) return *session.finished;
      if (session.declared && range->total && *range->total != *session.declared) {
        return FakeGoogle::api_error(400, "The upload's total size differs from the declared one.", "badRequest");
      }
      if (!range->first) {  // "bytes */TOTAL": the status query, or an empty upload's only request
        if (!r.body.empty()) return FakeGoogle::api_error(400, "A status query carries no content.", "badRequest");
        if (range->total != std::size_t{0} || !session.received.empty()) return held_range(session.received.size());
      } else {
        if (!range->total) return FakeGoogle::api_error(400, "The last chunk must name the total size.", "badRequest");
        const std::size_t first = *range->first;
        const std::size_t length = *range->last - first + 1;
        if (first != session.received.size() || r.body.size() != length || *range->last >= *range->total) {
          return FakeGoogle::api_error(400, "The chunk does not continue the upload where it stands.", "badRequest");
        }
        const bool last = *range->last + 1 == *range->total;
        if (!last && length % kUploadChunkUnit != 0) {
          return FakeGoogle::api_error(400, "Chunks other than the last must be a multiple of 256 KiB.",
                                       "badRequest");
        }
        if (const auto failing = s->failing_chunks.find(++s->chunks_seen); failing != s->failing_chunks.end()) {
          return FakeGoogle::api_error(failing->second, "Backend Error", "backendError");
        }
        session.received += r.body;
        if (!last) return held_range(session.received.size());
      }
      opening = session.opening;
      target = session.target;
      content = session.received;
    }
    const json::Value meta = opening.body.empty() ? json::Value(json::Object{}) : opening.json();
    Reply answer = target.empty() ? create(opening, meta.as_object(), std::move(content))
                                  : update(opening, target, meta.as_object(), std::move(content));
    std::lock_guard lock(s->mutex);
    if (const auto it = s->sessions.find(id); it != s->sessions.end() && answer.status == 200) {
      it->second.finished = answer;
    }
    return answer;
  }));
  server.on("DELETE", "/upload/drive/v3/files", google.guarded([s](const RecordedRequest& r) -> Reply {
    std::lock_guard lock(s->mutex);
    if (s->sessions.erase(r.query_param("upload_id").value_or("")) == 0) {
      return FakeGoogle::api_error(404, "Upload session not found", "notFound");
    }
    ++s->cancelled_sessions;
    // What Drive answers a cancelled session.
    return Reply::text("", 499);
  }));

  server.on_regex("GET", "/drive/v3/files/([^/]+)", google.guarded([s](const RecordedRequest& r) -> Reply {
    if (auto bad = FakeGoogle::unknown_param(r, kGetParams)) return invalid_param(*bad);
    if (auto bad = unknown_selected(r.query_param("fields"), kFileFields)) return invalid_selection(*bad);
    std::lock_guard lock(s->mutex);
    const auto it = s->files.find(r.matches[1]);
    if (it == s->files.end()) return not_found(r.matches[1]);
    if (r.query_param("alt") == "media") {
      if (it->second.mime_type.rfind("application/vnd.google-apps.", 0) == 0) {
        return FakeGoogle::api_error(403, "Only files with binary content can be downloaded. Use Export with Docs Editors files.",
                                     "fileNotDownloadable");
      }
      return Reply::text(it->second.content);
    }
    return Reply::json(s->selected(it->second, r.query_param("fields")));
  }));

  server.on_regex("DELETE", "/drive/v3/files/([^/]+)", google.guarded([s](const RecordedRequest& r) -> Reply {
    if (auto bad = FakeGoogle::unknown_param(r, kDeleteParams)) return invalid_param(*bad);
    std::lock_guard lock(s->mutex);
    if (s->files.erase(r.matches[1]) == 0) return not_found(r.matches[1]);
    std::erase(s->order, r.matches[1]);
    return Reply{204, {}, "", ""};
  }));

  server.on_regex("POST", "/drive/v3/files/([^/]+)/copy", google.guarded([s](const RecordedRequest& r) -> Reply {
    if (auto bad = FakeGoogle::unknown_param(r, kCopyParams)) return invalid_param(*bad);
    const json::Value body = r.body.empty() ? json::Value(json::Object{}) : r.json();
    if (auto bad = FakeGoogle::unknown_member(body.as_object(), kFileFields)) return FakeGoogle::unknown_member_error(*bad);
    if (auto bad = unknown_selected(r.query_param("fields"), kFileFields)) return invalid_selection(*bad);
    std::lock_guard lock(s->mutex);
    const auto it = s->files.find(r.matches[1]);
    if (it == s->files.end()) return not_found(r.matches[1]);
    FakeDriveFile copy = it->second;
    copy.id = s->new_id("file-");
    copy.name = "Copy of " + copy.name;
    s->apply_metadata(copy, body.as_object());
    s->order.push_back(copy.id);
    const json::Object answer = s->selected(copy, r.query_param("fields"));
    s->files.emplace(copy.id, std::move(copy));
    return Reply::json(answer);
  }));

  server.on_regex("GET", "/drive/v3/files/([^/]+)/export", google.guarded([s](const RecordedRequest& r) -> Reply {
    if (auto bad = FakeGoogle::unknown_param(r, kExportParams)) return invalid_param(*bad);
    if (r.query_param("alt")) return invalid_param("alt");
    const auto type = r.query_param("mimeType");
    if (!type) return FakeGoogle::api_error(400, "Required parameter: mimeType", "required");
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(s->mutex);
      delay = s->export_delay;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(s->mutex);
    const auto it = s->files.find(r.matches[1]);
    if (it == s->files.end()) return not_found(r.matches[1]);
    const auto table = export_formats().find(it->second.mime_type);
    if (table == export_formats().end()) {
      return FakeGoogle::api_error(403, "Export only supports Docs Editors files.", "fileNotExportable");
    }
    if (!table->second.contains(*type)) {
      return FakeGoogle::api_error(400, "The requested conversion is not supported.", "badRequest");
    }
    for (const auto& [export_type, bytes] : it->second.exports) {
      if (export_type == *type) return Reply::text(bytes);
    }
    return FakeGoogle::api_error(400, "The requested conversion is not supported.", "badRequest");
  }));

  // The long-running download: an operation whose result is a link.
  server.on_regex("POST", "/drive/v3/files/([^/]+)/download", google.guarded([s](const RecordedRequest& r) -> Reply {
    if (auto bad = FakeGoogle::unknown_param(r, kDownloadParams)) return invalid_param(*bad);
    std::lock_guard lock(s->mutex);
    if (!s->files.contains(r.matches[1])) return not_found(r.matches[1]);
    const std::string name = s->new_id("operation-");
    s->operations[name] = r.matches[1];
    s->operation_polls[name] = s->download_polls;
    return Reply::json(json::Object{{"name", name}, {"done", false}});
  }));
  server.on_regex("GET", "/drive/v3/operations/([^/]+)", google.guarded([s](const RecordedRequest& r) -> Reply {
    if (auto bad = FakeGoogle::unknown_param(r, {})) return invalid_param(*bad);
    std::lock_guard lock(s->mutex);
    const auto it = s->operations.find(r.matches[1]);
    if (it == s->operations.end()) return FakeGoogle::api_error(404, "Operation not found", "notFound");
    if (s->operation_polls[it->first]-- > 0) return Reply::json(json::Object{{"name", it->first}, {"done", false}});
    return Reply::json(json::Object{
        {"name", it->first},
        {"done", true},
        {"response", json::Object{{"downloadUri", "https://drive.usercontent.google.com/download?id=" + it->second}}}});
  }));
  server.on("GET", "/download", google.guarded([s](const RecordedRequest& r) -> Reply {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(s->mutex);
      delay = s->link_delay;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(s->mutex);
    const auto it = s->files.find(r.query_param("id").value_or(""));
    if (it == s->files.end()) return not_found(r.query_param("id").value_or(""));
    return Reply::text(it->second.content);
  }));

  server.on_regex("GET", "/drive/v3/files/([^/]+)/revisions/([^/]+)", google.guarded([s](const RecordedRequest& r) -> Reply {
    if (auto bad = FakeGoogle::unknown_param(r, kRevisionParams)) return invalid_param(*bad);
    std::lock_guard lock(s->mutex);
    const auto it = s->files.find(r.matches[1]);
    if (it == s->files.end()) return not_found(r.matches[1]);
    for (const auto& [rev, bytes] : it->second.revisions) {
      if (rev != r.matches[2]) continue;
      if (r.query_param("alt") == "media") return Reply::text(bytes);
      return Reply::json(json::Object{{"kind", "drive#revision"}, {"id", rev}});
    }
    return FakeGoogle::api_error(404, "Revision not found: " + r.matches[2] + ".", "notFound");
  }));

  server.on_regex("POST", "/drive/v3/files/([^/]+)/permissions", google.guarded([s](const RecordedRequest& r) -> Reply {
    if (auto bad = FakeGoogle::unknown_param(r, kPermCreateParams)) return invalid_param(*bad);
    json::Object permission = r.json().as_object();
    if (auto bad = FakeGoogle::unknown_member(permission, kPermissionFields)) return FakeGoogle::unknown_member_error(*bad);
    std::lock_guard lock(s->mutex);
    if (!s->files.contains(r.matches[1])) return not_found(r.matches[1]);
    if (!permission.contains("role") || !permission.contains("type")) {
      return FakeGoogle::api_error(400, "The permission role and type are required.", "required");
    }
    const std::string type(permission.at("type").as_string());
    if ((type == "user" || type == "group") && !permission.contains("emailAddress")) {
      return FakeGoogle::api_error(400, "The permission emailAddress is required.", "required");
    }
    if (type == "domain" && !permission.contains("domain")) {
      return FakeGoogle::api_error(400, "The permission domain is required.", "required");
    }
    permission["kind"] = "drive#permission";
    permission["id"] = s->new_id("perm-");
    s->permissions[r.matches[1]].push_back(permission);
    return Reply::json(permission);
  }));
  server.on_regex("GET", "/drive/v3/files/([^/]+)/permissions", google.guarded([s](const RecordedRequest& r) -> Reply {
    if (auto bad = FakeGoogle::unknown_param(r, kPermListParams)) return invalid_param(*bad);
    std::lock_guard lock(s->mutex);
    if (!s->files.contains(r.matches[1])) return not_found(r.matches[1]);
    json::Array list;
    for (const auto& p : s->permissions[r.matches[1]]) list.emplace_back(p);
    return Reply::json(json::Object{{"kind", "drive#permissionList"}, {"permissions", list}});
  }));
  const auto find_permission = [s](const std::string& file, const std::string& id) -> json::Object* {
    for (auto& p : s->permissions[file]) {
      if (p.at("id").as_string() == id) return &p;
    }
    return nullptr;
  };
  server.on_regex("GET", "/drive/v3/files/([^/]+)/permissions/([^/]+)",
                  google.guarded([s, find_permission](const RecordedRequest& r) -> Reply {
                    if (auto bad = FakeGoogle::unknown_param(r, kPermGetParams)) return invalid_param(*bad);
                    std::lock_guard lock(s->mutex);
                    if (!s->files.contains(r.matches[1])) return not_found(r.matches[1]);
                    const auto* p = find_permission(r.matches[1], r.matches[2]);
                    if (p == nullptr) return FakeGoogle::api_error(404, "Permission not found: " + r.matches[2] + ".", "notFound");
                    return Reply::json(*p);
                  }));
  server.on_regex("PATCH", "/drive/v3/files/([^/]+)/permissions/([^/]+)",
                  google.guarded([s, find_permission](const RecordedRequest& r) -> Reply {
                    if (auto bad = FakeGoogle::unknown_param(r, kPermUpdateParams)) return invalid_param(*bad);
                    std::lock_guard lock(s->mutex);
                    if (!s->files.contains(r.matches[1])) return not_found(r.matches[1]);
                    auto* p = find_permission(r.matches[1], r.matches[2]);
                    if (p == nullptr) return FakeGoogle::api_error(404, "Permission not found: " + r.matches[2] + ".", "notFound");
                    if (!r.body.empty()) {
                      const json::Value patch = r.json();
                      if (auto bad = FakeGoogle::unknown_member(patch.as_object(), kPermissionFields)) {
                        return FakeGoogle::unknown_member_error(*bad);
                      }
                      for (const auto& entry : patch.as_object()) (*p)[entry.key()] = entry.value();
                    }
                    if (r.query_param("removeExpiration") == "true") p->erase("expirationTime");
                    return Reply::json(*p);
                  }));
  server.on_regex("DELETE", "/drive/v3/files/([^/]+)/permissions/([^/]+)",
                  google.guarded([s](const RecordedRequest& r) -> Reply {
                    if (auto bad = FakeGoogle::unknown_param(r, kPermDeleteParams)) return invalid_param(*bad);
                    std::lock_guard lock(s->mutex);
                    if (!s->files.contains(r.matches[1])) return not_found(r.matches[1]);
                    auto& list = s->permissions[r.matches[1]];
                    const auto before = list.size();
                    std::erase_if(list, [&](const json::Object& p) { return p.at("id").as_string() == r.matches[2]; });
                    if (list.size() == before) return FakeGoogle::api_error(404, "Permission not found: " + r.matches[2] + ".", "notFound");
                    return Reply{204, {}, "", ""};
                  }));

  server.on_regex("GET", "/drive/v3/files/([^/]+)/comments", google.guarded([s](const RecordedRequest& r) -> Reply {
    if (auto bad = FakeGoogle::unknown_param(r, kCommentParams)) return invalid_param(*bad);
    if (const auto fields = r.query_param("fields"); !fields || fields->empty()) {
      return FakeGoogle::api_error(400, "The 'fields' parameter is required for this method.", "required");
    }
    std::lock_guard lock(s->mutex);
    if (!s->files.contains(r.matches[1])) return not_found(r.matches[1]);
    // Pages of "pageSize" (default 20, at most the page cap) from the offset the token names;
    // deleted comments only with includeDeleted; "startModifiedTime" compares
    // the stamps as texts, which holds for one fixed form.
    const int size = std::min(std::stoi(r.query_param("pageSize").value_or("20")), s->max_page_size);
    const std::size_t from = std::stoul(r.query_param("pageToken").value_or("0"));
    const bool deleted = r.query_param("includeDeleted") == "true";
    const auto since = r.query_param("startModifiedTime");
    std::vector<json::Object> matching;
    for (const auto& c : s->comments[r.matches[1]]) {
      if (!deleted && c.contains("deleted") && c.at("deleted").as_bool()) continue;
      if (since && c.contains("modifiedTime") && std::string(c.at("modifiedTime").as_string()) < *since) continue;
      matching.push_back(c);
    }
    json::Array list;
    for (std::size_t i = from; i < matching.size() && i < from + static_cast<std::size_t>(size); ++i) {
      list.emplace_back(matching[i]);
    }
    json::Object page{{"kind", "drive#commentList"}, {"comments", list}};
    if (from + static_cast<std::size_t>(size) < matching.size()) page["nextPageToken"] = std::to_string(from + size);
    return Reply::json(page);
  }));
}

FakeGoogleDrive::~FakeGoogleDrive() = default;

std::string FakeGoogleDrive::add_file(FakeDriveFile file) {
  std::lock_guard lock(state_->mutex);
  if (file.id.empty()) file.id = state_->new_id("file-");
  const std::string id = file.id;
  state_->order.push_back(id);
  state_->files[id] = std::move(file);
  return id;
}

std::optional<json::Object> FakeGoogleDrive::file(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->files.find(id);
  if (it == state_->files.end()) return std::nullopt;
  return state_->resource(it->second);
}

std::optional<std::string> FakeGoogleDrive::content(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->files.find(id);
  if (it == state_->files.end()) return std::nullopt;
  return it->second.content;
}

std::vector<json::Object> FakeGoogleDrive::permissions(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->permissions.find(id);
  return it == state_->permissions.end() ? std::vector<json::Object>{} : it->second;
}

void FakeGoogleDrive::add_comment(const std::string& file_id, json::Object comment) {
  std::lock_guard lock(state_->mutex);
  state_->comments[file_id].push_back(std::move(comment));
}

void FakeGoogleDrive::set_list_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->list_delay = delay;
}

void FakeGoogleDrive::fail_upload_chunk(int chunk, int status) {
  std::lock_guard lock(state_->mutex);
  state_->failing_chunks[state_->chunks_seen + chunk] = status;
}

int FakeGoogleDrive::cancelled_upload_sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled_sessions;
}

void FakeGoogleDrive::set_export_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->export_delay = delay;
}

void FakeGoogleDrive::set_link_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->link_delay = delay;
}

void FakeGoogleDrive::set_download_polls(int polls) {
  std::lock_guard lock(state_->mutex);
  state_->download_polls = polls;
}

void FakeGoogleDrive::set_max_page_size(int size) {
  std::lock_guard lock(state_->mutex);
  state_->max_page_size = size;
}

void FakeGoogleDrive::hold_listings() {
  std::lock_guard lock(state_->mutex);
  state_->listings_held = true;
}

void FakeGoogleDrive::release_listings() {
  {
    std::lock_guard lock(state_->mutex);
    state_->listings_held = false;
  }
  state_->listings_released.notify_all();
}

void FakeGoogleDrive::fail_listing(const std::string& folder_id, int status) {
  std::lock_guard lock(state_->mutex);
  if (status == 0) {
    state_->failing_listings.erase(folder_id);
  } else {
    state_->failing_listings[folder_id] = status;
  }
}

}  // namespace vesk::fakes
