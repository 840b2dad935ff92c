// The plugin "google_drive" end to end: the real server over HTTP, a linked
// account seeded in the store, and the fake Drive behind Google's hosts.
#include "drive_server.hpp"

#include <gtest/gtest.h>

namespace vesk::google::testing {
namespace {

TEST(DriveRoutes, FileRoutesMainPathsAndErrors) {
  const Caller caller = linked_caller("files");
  const std::string folder = drive().add_file({.name = "Docs", .mime_type = "application/vnd.google-apps.folder"});
  const std::string file = drive().add_file({.name = "a.txt", .mime_type = "text/plain", .parents = {folder},
                                             .content = "hello", .owner = "ada@example.com"});

  const auto searched = post(caller, "/search_files", {{"query", "'" + folder + "' in parents"}});
  ASSERT_EQ(searched.status, 200) << searched.body;
  const json::Value page = searched.json();
  EXPECT_EQ(page.at("data").as_array().size(), 1u);
  EXPECT_EQ(page.at("meta"), json::parse(R"({"has_next":false,"forwards_cursor":null})"));
  EXPECT_EQ(post(caller, "/search_files", {{"page_size", 0}}).status, 422);

  EXPECT_EQ(data_of(post(caller, "/get_file", {{"id", file}})).at("name"), "a.txt");
  EXPECT_EQ(post(caller, "/get_file", {{"id", "missing"}}).status, 404);

  const json::Value made = data_of(post(caller, "/create_folder", {{"name", "Plans"}, {"parent_folder_id", folder}}));
  const std::string plans(made.at("id").as_string());
  EXPECT_EQ(made.at("mime_type"), "application/vnd.google-apps.folder");  // keys answered in snake_case
  EXPECT_EQ(post(caller, "/create_folder", json::Object{}).status, 422);

  const json::Value moved = data_of(post(caller, "/update_folder", {{"id", plans}, {"remove_parents", folder}, {"name", "P2"}}));
  EXPECT_EQ(moved.at("name"), "P2");
  EXPECT_EQ(moved.at("parents"), json::Array{});
  // Upload routes take multipart forms.
  const auto form = [&](const std::string& path, std::vector<http::MultipartPart> parts) {
    return server().call_form("google_drive", path, caller, http::MultipartBody{std::move(parts)});
  };
  EXPECT_EQ(form("/update_file", {{"id", std::nullopt, "", file}, {"add_parents", std::nullopt, "", "nowhere"}}).status,
            404);
  const auto updated = form("/update_file", {{"id", std::nullopt, "", file},
                                             {"file", "a.txt", "text/plain", "new content"}});
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(drive().content(file), "new content");
  const auto created = form("/create_file", {{"file", "up.bin", "application/octet-stream", std::string("\0\1", 2)},
                                             {"parent_folder_id", std::nullopt, "", folder}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(drive().content(std::string(created.json().at("data").at("id").as_string())), std::string("\0\1", 2));
  EXPECT_EQ(form("/create_file", {{"parent_folder_id", std::nullopt, "", folder}}).status, 422);

  const json::Value copy = data_of(post(caller, "/copy_file", {{"id", file}, {"name", "b.txt"}}));
  EXPECT_EQ(drive().content(std::string(copy.at("id").as_string())), "new content");
  EXPECT_EQ(post(caller, "/copy_file", {{"id", "missing"}}).status, 404);

  EXPECT_EQ(post(caller, "/delete_file", {{"id", std::string(copy.at("id").as_string())}}).status, 200);
  EXPECT_EQ(post(caller, "/delete_file", {{"id", std::string(copy.at("id").as_string())}}).status, 404);

  const auto downloaded = post(caller, "/download_file", {{"id", file}});
  ASSERT_EQ(downloaded.status, 200) << downloaded.body;
  EXPECT_EQ(downloaded.body, "new content");
  EXPECT_EQ(downloaded.header("Content-Disposition").value_or(""), "attachment; filename=\"a.txt\"");
  const std::string odd = drive().add_file({.name = "x\"\r\nSet-Cookie: y.txt", .content = "z"});
  const auto odd_download = post(caller, "/download_file", {{"id", odd}});
  ASSERT_EQ(odd_download.status, 200);
  EXPECT_FALSE(odd_download.header("Set-Cookie"));
  EXPECT_EQ(post(caller, "/download_file", {{"id", "missing"}}).status, 404);

  // Without a linked account the caller gets the integration error.
  const Caller stranger = server().new_caller("stranger");
  EXPECT_EQ(post(stranger, "/get_file", {{"id", file}}).status, 404);
}

// A Docs editors file on a shared drive: the flag reaches the metadata read,
// never files.export, which Drive refuses it on.
TEST(DriveRoutes, WorkspaceFilesOnASharedDriveExport) {
  const Caller caller = linked_caller("shared-export");
  const std::string sheet = drive().add_file(
      {.name = "Budget",
       .mime_type = "application/vnd.google-apps.spreadsheet",
       .exports = {{"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "XLSX"}, {"text/csv", "a,b"}}});
  struct Case {
    const char* name;
    json::Object body;
    const char* filename;
    const char* content;
  };
  const Case cases[]{
      {"default format", {{"id", sheet}, {"supports_all_drives", true}}, "Budget.xlsx", "XLSX"},
      {"chosen format", {{"id", sheet}, {"supports_all_drives", true}, {"export_format", "csv"}}, "Budget.csv", "a,b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto downloaded = post(caller, "/download_file", c.body);
    ASSERT_EQ(downloaded.status, 200) << downloaded.body;
    EXPECT_EQ(downloaded.body, c.content);
    EXPECT_EQ(downloaded.header("Content-Disposition").value_or(""),
              std::string("attachment; filename=\"") + c.filename + "\"");
    EXPECT_EQ(server().google_requests("/drive/v3/files/" + sheet).back().query_param("supportsAllDrives"), "true");
    EXPECT_FALSE(server().google_requests("/drive/v3/files/" + sheet + "/export").back().query_param("supportsAllDrives"));
  }
}

// A chunk Drive fails with a server error is not the end of a resumable
// upload: the client asks the session what it holds and goes on from there.
TEST(DriveRoutes, ResumableUploadResumesAfterAFailedChunk) {
  const Caller caller = linked_caller("resumable");
  std::string content(12 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  drive().fail_upload_chunk(2, 503);
  // The fake keeps every request it had: this upload's are the ones after.
  const std::size_t earlier = server().google_requests("/upload/drive/v3/files").size();
  const auto created = server().call_form(
      "google_drive", "/create_file", caller,
      http::MultipartBody{{{"file", "big.bin", "application/octet-stream", content}, {"resumeable", std::nullopt, "", "true"}}});
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id(created.json().at("data").at("id").as_string());
  EXPECT_EQ(drive().content(id), content) << "the file arrived byte for byte";
  EXPECT_EQ(drive().cancelled_upload_sessions(), 0);
  std::vector<std::string> ranges;
  const auto requests = server().google_requests("/upload/drive/v3/files");
  for (std::size_t i = earlier; i < requests.size(); ++i) {
    if (requests[i].method == "PUT") ranges.push_back(requests[i].header("Content-Range"));
  }
  // The first chunk, the refused second, the status query, the second again.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes 0-8388607/12582912", "bytes 8388608-12582911/12582912",
                                              "bytes */12582912", "bytes 8388608-12582911/12582912"}));
}

// Drive exports an Apps Script project only as its own script+json type;
// plain application/json is refused.
TEST(DriveRoutes, AppsScriptProjectsDownloadAsTheirJson) {
  const Caller caller = linked_caller("apps-script");
  const std::string project_json = R"({"files":[{"name":"Code","type":"server_js","source":"function f() {}"}]})";
  const std::string script = drive().add_file({.name = "Mailer",
                                               .mime_type = "application/vnd.google-apps.script",
                                               .exports = {{"application/vnd.google-apps.script+json", project_json}}});
  for (const json::Object& body : {json::Object{{"id", script}}, json::Object{{"id", script}, {"export_format", "json"}}}) {
    SCOPED_TRACE(json::dump(json::Value(body)));
    const auto downloaded = post(caller, "/download_file", body);
    ASSERT_EQ(downloaded.status, 200) << downloaded.body;
    EXPECT_EQ(downloaded.body, project_json);
    EXPECT_EQ(downloaded.header("Content-Disposition").value_or(""), "attachment; filename=\"Mailer.json\"");
    EXPECT_EQ(server().google_requests("/drive/v3/files/" + script + "/export").back().query_param("mimeType"),
              "application/vnd.google-apps.script+json");
  }
}

TEST(DriveRoutes, PermissionAndRecentRoutes) {
  const Caller caller = linked_caller("perms");
  const std::string file = drive().add_file({.name = "shared.txt", .owner = "ada@example.com"});
  const json::Value made = data_of(post(caller, "/create_permission", {{"file_id", file},
                                                                       {"role", "reader"},
                                                                       {"type", "user"},
                                                                       {"email_address", "bo@other.org"}}));
  const std::string id(made.at("id").as_string());
  EXPECT_EQ(post(caller, "/create_permission", {{"file_id", file}, {"role", "reader"}, {"type", "user"}}).status, 400);
  EXPECT_EQ(post(caller, "/create_permission", {{"file_id", file}, {"role", "boss"}, {"type", "user"}}).status, 422);

  const auto listed = post(caller, "/list_permissions", {{"file_id", file}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.json().at("data").as_array().size(), 1u);
  EXPECT_EQ(data_of(post(caller, "/get_permission", {{"file_id", file}, {"permission_id", id}})).at("role"), "reader");
  EXPECT_EQ(post(caller, "/get_permission", {{"file_id", file}, {"permission_id", "nope"}}).status, 404);
  EXPECT_EQ(data_of(post(caller, "/update_permission", {{"file_id", file}, {"permission_id", id}, {"role", "writer"}}))
                .at("role"),
            "writer");
  EXPECT_EQ(post(caller, "/update_permission", {{"file_id", "missing"}, {"permission_id", id}}).status, 404);
  EXPECT_EQ(post(caller, "/delete_permission", {{"file_id", file}, {"permission_id", id}}).status, 200);
  EXPECT_EQ(post(caller, "/delete_permission", {{"file_id", file}, {"permission_id", id}}).status, 404);

  const auto recent = post(caller, "/list_recent_files_from_yesterday", json::Object{});
  ASSERT_EQ(recent.status, 200) << recent.body;
  EXPECT_TRUE(recent.json().at("data").is_array());
  EXPECT_EQ(server().call("POST", "google_drive", "/list_recent_files_from_yesterday", nullptr).status, 401);
}

}  // namespace
}  // namespace vesk::google::testing
