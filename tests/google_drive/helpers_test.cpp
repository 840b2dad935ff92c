#include "drive_fixture.hpp"
#include "fakes/door.hpp"
#include "google/client/errors.hpp"
#include "google/client/date_time.hpp"
#include "google_drive/helpers/download_file.hpp"
#include "google_drive/helpers/files.hpp"
#include "google_drive/helpers/permissions.hpp"
#include "google_drive/helpers/recent_files.hpp"
#include "google_drive/requests/download.hpp"
#include "google_drive/requests/files.hpp"
#include "google_drive/requests/permissions.hpp"
#include "host/errors.hpp"
#include "record/errors.hpp"
#include "record/typed_record.hpp"

namespace vesk::google_drive {
namespace {

using namespace std::chrono_literals;

template <class T>
T read(const char* body) {
  return record::from_json<T>(json::parse(body));
}

TEST_F(DriveTest, FileOperationsSendOnlyTheirParametersAndReachDrive) {
  const std::string folder = drive.add_file({.name = "F", .mime_type = "application/vnd.google-apps.folder"});
  const std::string other = drive.add_file({.name = "G", .mime_type = "application/vnd.google-apps.folder"});

  // A search left at its defaults sends only pageSize and fields.
  (void)helpers::search_files(read<requests::SearchFileRequest>("{}"), files());
  auto sent = requests_to("/drive/v3/files").back().query;
  EXPECT_EQ(sent, (fakes::Pairs{{"pageSize", "100"}, {"fields", "*"}}));
  (void)helpers::search_files(read<requests::SearchFileRequest>(R"({"page_size":null,"corpora":"allDrives"})"), files());
  sent = requests_to("/drive/v3/files").back().query;
  EXPECT_EQ(sent, (fakes::Pairs{{"corpora", "allDrives"}, {"fields", "*"}}));
  EXPECT_THROW((void)read<requests::SearchFileRequest>(R"({"page_size":0})"), record::ValidationError);

  requests::CreateFileRequest create;
  create.file = record::InputFile(std::make_shared<record::FileStream>("report body"), "report.pdf", std::nullopt,
                                  {{"content-type", "application/pdf"}});
  create.parent_folder_id = folder;
  create.description = "";
  const json::Value made = helpers::create_file(create, files());
  const std::string id(made.at("id").as_string());
  EXPECT_EQ(drive.content(id), "report body");
  EXPECT_EQ(made.at("name"), "report.pdf");
  EXPECT_EQ(made.at("parents"), json::Array{json::Value(folder)});

  const json::Value plans = helpers::create_folder(read<requests::CreateFolderRequest>(R"({"name":"Plans"})"), files());
  EXPECT_EQ(plans.at("mimeType"), "application/vnd.google-apps.folder");

  requests::UpdateFolderRequest move = read<requests::UpdateFolderRequest>(R"({"id":"x"})");
  move.id = id;
  move.add_parents = other;
  move.remove_parents = folder;
  EXPECT_EQ(helpers::update_folder(move, files()).at("parents"), json::Array{json::Value(other)});
  EXPECT_TRUE(requests_to("/drive/v3/files/" + id).back().body.empty()) << "no empty body is sent";

  const json::Value copy = helpers::copy_file(read<requests::CopyFileRequest>(("{\"id\":\"" + id + "\"}").c_str()), files());
  EXPECT_NE(copy.at("id"), made.at("id"));
  (void)helpers::delete_file(read<requests::DeleteFileRequest>(("{\"id\":\"" + id + "\"}").c_str()), files());
  EXPECT_FALSE(drive.file(id));
  try {
    (void)helpers::get_file(read<requests::GetFileRequest>(("{\"id\":\"" + id + "\"}").c_str()), files());
    FAIL() << "a deleted file was found";
  } catch (const google::client::GoogleApiError& error) {
    EXPECT_EQ(error.status_code(), 404);
  }
}

TEST_F(DriveTest, QueryTextIsEscapedForDrive) {
  EXPECT_EQ(helpers::escape_query_text(R"(a'b\c)"), R"(a\'b\\c)");
  const std::string odd = drive.add_file({.id = "x' or '1", .name = "odd", .mime_type = "application/vnd.google-apps.folder"});
  (void)drive.add_file({.name = "inside", .parents = {odd}});
  (void)drive.add_file({.name = "elsewhere"});
  const json::Value listed = files().list_files({{"q", "'" + helpers::escape_query_text(odd) + "' in parents"}});
  ASSERT_EQ(listed.at("files").as_array().size(), 1u);
  EXPECT_EQ(listed.at("files").at(0).at("name"), "inside");
}

TEST_F(DriveTest, DownloadsExportPollAndFetchRevisions) {
  const std::string doc = drive.add_file(
      {.name = "Budget",
       .mime_type = "application/vnd.google-apps.document",
       .exports = {{"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "DOCX"},
                   {"application/pdf", "PDF"}}});
  const std::string blob = drive.add_file({.name = "a.bin", .content = std::string("\0\1raw", 5), .revisions = {{"r1", "old"}}});
  drive.set_download_polls(2);

  struct Case {
    std::string body;
    const char* filename;
    const char* mimetype;
    std::string content;
  };
  const Case cases[]{
      {"{\"id\":\"" + doc + "\"}", "Budget.docx",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "DOCX"},
      {"{\"id\":\"" + doc + "\",\"export_format\":\"PDF\"}", "Budget.PDF", "application/pdf", "PDF"},
      {"{\"id\":\"" + blob + "\",\"export_format\":\"docx\"}", "a.bin", "application/octet-stream",
       std::string("\0\1raw", 5)},
      {"{\"id\":\"" + blob + "\",\"revision_id\":\"r1\"}", "a.bin", "application/octet-stream", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto result =
        helpers::download_file(read<requests::DownloadFileRequest>(c.body.c_str()), files(), downloads());
    EXPECT_EQ(result.filename, c.filename);
    EXPECT_EQ(result.mimetype, c.mimetype);
    EXPECT_EQ(result.content, c.content);
    EXPECT_EQ(result.size, c.content.size());
  }
  EXPECT_EQ(requests_to("/drive/v3/files/" + doc).front().query_param("fields"), "id,name,mimeType,size");
  EXPECT_EQ(helpers::change_filename_extension("Q3.plan.final", "pdf"), "Q3.plan.pdf");
  EXPECT_EQ(helpers::change_filename_extension(".env", "docx"), ".docx");
  EXPECT_EQ(helpers::change_filename_extension("notes.", "docx"), "notes.docx");
}

// A download that runs out of time names the limit of the fetch that ran out:
// an export's media limit, or the download link's own.
TEST_F(DriveTest, DownloadTimeoutsNameTheLimitThatEndedThem) {
  using namespace std::chrono_literals;
  constexpr auto kLinkLimit = 2s;
  constexpr auto kMediaLimit = 1s;
  const std::string doc = drive.add_file(
      {.name = "Budget", .mime_type = "application/vnd.google-apps.document", .exports = {{"application/pdf", "PDF"}}});
  const std::string blob = drive.add_file({.name = "a.bin", .content = "raw"});
  // The slow answer waits behind a shut door until the download has given
  // up on it: past its limit whatever the machine's load.
  struct Case {
    const char* name;
    std::string id;
    std::string held_path;
    const char* message;
  };
  const Case cases[]{
      {"export past the media limit", doc, "/drive/v3/files/" + doc + "/export", "Download timed out after 1.0 seconds"},
      {"link past its own limit", blob, "/download", "Download timed out after 2.0 seconds"},
  };
  const google::services::GoogleDriveDownloadService slow_downloads(*credentials, http, kLinkLimit, kMediaLimit);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto door = std::make_shared<fakes::Door>();
    fakes::put_door(fake.server(), door, [path = c.held_path](const fakes::RecordedRequest& r) { return r.path == path; });
    const fakes::Door::Shut shut(*door);
    requests::DownloadFileRequest request;
    request.id = c.id;
    request.export_format = "pdf";
    try {
      (void)helpers::download_file(request, files(), slow_downloads);
      ADD_FAILURE() << "no time-out";
    } catch (const google::services::DownloadTimeoutError& timed_out) {
      EXPECT_STREQ(timed_out.what(), c.message);
    }
  }
}

TEST_F(DriveTest, PermissionsFollowTheGranteeAndNotificationRules) {
  const std::string mine = drive.add_file({.name = "mine", .owner = "ada@example.com"});
  const std::string shared = drive.add_file({.name = "on a shared drive"});  // no owners
  struct Case {
    std::string body;
    const char* sent_notification;  // null: not sent
    const char* grantee_member;
  };
  const Case cases[]{
      {R"({"file_id":")" + mine + R"(","role":"reader","type":"anyone","send_notification_email":true})", "false", nullptr},
      {R"({"file_id":")" + mine + R"(","role":"reader","type":"domain","email_address":"example.com"})", "false", "domain"},
      {R"({"file_id":")" + mine + R"(","role":"writer","type":"user","email_address":"bo@other.org","send_notification_email":false})", "true", "emailAddress"},
      {R"({"file_id":")" + mine + R"(","role":"writer","type":"group","email_address":"team@example.com","send_notification_email":false})", "false", "emailAddress"},
      {R"({"file_id":")" + mine + R"(","role":"writer","type":"user","email_address":"cy@example.com"})", nullptr, "emailAddress"},
      {R"({"file_id":")" + mine + R"(","role":"writer","type":"user","email_address":"cy@EXAMPLE.com","send_notification_email":false})", "true", "emailAddress"},
      {R"({"file_id":")" + shared + R"(","role":"reader","type":"user","email_address":"cy@example.com","supports_all_drives":true})", "true", "emailAddress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto request = read<requests::CreatePermissionRequest>(c.body.c_str());
    const json::Value made = helpers::create_permission(request, permissions(), files());
    const auto sent = requests_to("/drive/v3/files/" + request.file_id + "/permissions").back();
    EXPECT_EQ(sent.query_param("sendNotificationEmail"),
              c.sent_notification ? std::optional<std::string>(c.sent_notification) : std::nullopt);
    const json::Object body = sent.json().as_object();
    EXPECT_EQ(body.contains("emailAddress"), c.grantee_member && std::string(c.grantee_member) == "emailAddress");
    EXPECT_EQ(body.contains("domain"), c.grantee_member && std::string(c.grantee_member) == "domain");
  }
  // The owner lookup of a shared-drive file asks with supportsAllDrives.
  EXPECT_EQ(requests_to("/drive/v3/files/" + shared).back().query_param("supportsAllDrives"), "true");

  const std::size_t before = requests_to("/drive/v3/files/" + mine + "/permissions").size();
  try {
    (void)helpers::create_permission(
        read<requests::CreatePermissionRequest>((R"({"file_id":")" + mine + R"(","role":"reader","type":"user","email_address":""})").c_str()),
        permissions(), files());
    FAIL();
  } catch (const host::BadRequestException& error) {
    EXPECT_STREQ(error.what(), "Field email_address is required when type is not 'anyone'");
  }
  EXPECT_EQ(requests_to("/drive/v3/files/" + mine + "/permissions").size(), before);
  EXPECT_THROW((void)read<requests::CreatePermissionRequest>(
                   R"({"file_id":"f","role":"reader","type":"anyone","expiration_time":"tomorrow"})"),
               record::ValidationError);

  const std::string permission_id(drive.permissions(mine).front().at("id").as_string());
  const auto update = read<requests::UpdatePermissionRequest>(
      (R"({"file_id":")" + mine + R"(","permission_id":")" + permission_id + R"("})").c_str());
  (void)helpers::update_permission(update, permissions());
  EXPECT_EQ(requests_to("/drive/v3/files/" + mine + "/permissions/" + permission_id).back().body, "{}");
  (void)helpers::delete_permission(read<requests::DeletePermissionRequest>(
                                      (R"({"file_id":")" + mine + R"(","permission_id":")" + permission_id + R"("})").c_str()),
                                  permissions());
  EXPECT_FALSE(requests_to("/drive/v3/files/" + mine + "/permissions/" + permission_id).back().query_param("fields"));
}

TEST_F(DriveTest, RecentFilesMergeBothListingsAndStopAtTheFirstOldFile) {
  const auto now = std::chrono::system_clock::now();
  const auto at = [&](std::chrono::hours ago) { return google::client::format_rfc3339_utc(now - ago); };
  (void)drive.add_file({.id = "both", .modified_by_me_time = at(5h), .viewed_by_me_time = at(1h)});
  (void)drive.add_file({.id = "viewed", .modified_by_me_time = at(72h), .viewed_by_me_time = at(3h)});
  (void)drive.add_file({.id = "modified", .modified_by_me_time = at(2h)});
  (void)drive.add_file({.id = "old", .modified_by_me_time = at(30h), .viewed_by_me_time = at(40h)});
  (void)drive.add_file({.id = "folder", .mime_type = "application/vnd.google-apps.folder", .modified_by_me_time = at(1h)});
  (void)drive.add_file({.id = "trashed", .trashed = true, .modified_by_me_time = at(1h)});
  drive.set_max_page_size(2);

  const json::Array recent = helpers::recent_files(files(), now);
  std::vector<std::string> ids;
  for (const auto& f : recent) ids.emplace_back(f.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"both", "modified", "viewed"}));
  // Each listing stopped at the page holding its first old file.
  EXPECT_EQ(requests_to("/drive/v3/files").size(), 4u);
  const std::string yesterday = helpers::get_yesterday_date(now);
  EXPECT_EQ(yesterday.back(), 'Z');
  EXPECT_TRUE(helpers::is_file_timestamp_after(json::Object{{"viewedByMeTime", yesterday}}, "viewedByMeTime", yesterday));
}

TEST_F(DriveTest, OneRenewedTokenServesEveryServiceOfTheRequest) {
  fake.expire_access_token(token);
  const auto before = requests_to("/token").size();
  (void)files().list_files({});
  (void)permissions().list_permissions({{"fileId", drive.add_file({.name = "x"})}});
  (void)files().list_files({});
  EXPECT_EQ(requests_to("/token").size(), before + 1);
}

}  // namespace
}  // namespace vesk::google_drive
