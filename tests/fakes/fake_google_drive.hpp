#pragma once
// Drive API v3 on the loopback fake Google: files (list with a "q" subset,
// get, media, create with simple/multipart/resumable upload, update with
// add/remove parents, copy, delete, export to the types of Drive's export
// table only), the long-running download
// operation and its link host, revisions, permissions and comments.
// Resumable uploads (create and update) follow Drive's protocol: chunks in
// order, each a multiple of 256 KiB but the last, a 308 with the held Range
// after each, the "bytes */TOTAL" status query and the session's DELETE
// (answered 499, as Drive does). Like
// Google it refuses a missing or dead token, query parameters the method does
// not define, body members the File or Permission resource does not have
// (Google's "Invalid JSON payload received. Unknown name" 400), and ids it
// does not know.
//
// The "q" subset: clauses joined by " and " and " or " ("and" first), with
// parentheses: "'<id>' in parents" ("root" stands for the My Drive root folder,
// root_id(); another id the fake does not know is a 404, as Drive answers it),
// "trashed = false|true", "mimeType = '<t>'", "mimeType != '<t>'"; quoted
// texts take \' and \\ escapes as Drive's do. Anything else is a 400.

#include "fakes/fake_google.hpp"
#include "json/json.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::fakes {

struct FakeDriveFile {
  std::string id;  // made up when empty
  std::string name;
  std::string mime_type = "application/octet-stream";
  std::vector<std::string> parents;
  std::string content;
  bool trashed = false;
  std::string owner;  // e-mail; empty: a shared-drive file, which has no "owners"
  std::string modified_by_me_time;
  std::string viewed_by_me_time;
  // Exported bytes by export MIME type (Google types only).
  std::vector<std::pair<std::string, std::string>> exports;
  // Revision id and content.
  std::vector<std::pair<std::string, std::string>> revisions;
};

class FakeGoogleDrive {
 public:
  static constexpr std::string_view kFolderType = "application/vnd.google-apps.folder";

  // Registers the Drive routes on `google`'s server; `google` must outlive this.
  explicit FakeGoogleDrive(FakeGoogle& google);
  ~FakeGoogleDrive();
  FakeGoogleDrive(const FakeGoogleDrive&) = delete;
  FakeGoogleDrive& operator=(const FakeGoogleDrive&) = delete;

  // Adds a file; answers its id.
  std::string add_file(FakeDriveFile file);
  // The file resource as files.get with fields=* answers it; none when unknown.
  [[nodiscard]] std::optional<json::Object> file(const std::string& id) const;
  [[nodiscard]] std::optional<std::string> content(const std::string& id) const;
  [[nodiscard]] std::vector<json::Object> permissions(const std::string& id) const;
  void add_comment(const std::string& file_id, json::Object comment);

  // Every files.list answer waits this long first (slow-Drive benchmarks).
  void set_list_delay(std::chrono::milliseconds delay);
  // Every fetch of a download link waits this long before it is answered.
  void set_link_delay(std::chrono::milliseconds delay);
  // The `chunk`-th data chunk of resumable uploads from now on (1: the next
  // one) is answered `status` and not stored, as a failing Drive backend.
  void fail_upload_chunk(int chunk, int status);
  // Resumable sessions cancelled with their DELETE so far.
  [[nodiscard]] int cancelled_upload_sessions() const;
  // Every files.export waits this long before it is answered.
  void set_export_delay(std::chrono::milliseconds delay);
  // Polls of a download operation that answer "not done" before it is done.
  void set_download_polls(int polls);
  // Files and comments listed at most per page when the caller asks for more.
  void set_max_page_size(int size);
  // The id of the user's My Drive root folder: files placed directly in My
  // Drive name it as their parent.
  [[nodiscard]] static std::string root_id() { return "0ARootFolder"; }
  // While held, every files.list answer waits (at most a minute) for the release:
  // work that lists stays visibly under way until the test lets it finish.
  void hold_listings();
  void release_listings();
  // Listings of "'<folder_id>' in parents" answer `status` from now on (0:
  // normally again), as a folder whose listing Drive refuses.
  void fail_listing(const std::string& folder_id, int status);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vesk::fakes
