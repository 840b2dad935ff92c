#include "client_fixture.hpp"
#include "fakes/fake_google_drive.hpp"
#include "fakes/google_refusal.hpp"
#include "google/client/api_client.hpp"
#include "google/client/errors.hpp"
#include "google/client/user_credentials.hpp"

namespace vesk::google::client {
namespace {

constexpr ApiMethod kList{"GET", "files"};
constexpr std::chrono::seconds kDriveLinkTimeout{30};
constexpr ApiMethod kGet{"GET", "files/{fileId}"};
constexpr ApiMethod kCreate{"POST", "files"};
constexpr ApiMethod kUpdate{"PATCH", "files/{fileId}"};
constexpr ApiMethod kCopy{"POST", "files/{fileId}/copy"};
constexpr ApiMethod kDelete{"DELETE", "files/{fileId}"};
constexpr ApiMethod kExport{"GET", "files/{fileId}/export"};
constexpr ApiMethod kDownload{"POST", "files/{fileId}/download"};
constexpr ApiMethod kOperation{"GET", "operations/{name}"};
constexpr ApiMethod kComments{"GET", "files/{fileId}/comments"};

class FakeDriveTest : public GoogleClientTest {
 protected:
  FakeDriveTest() : drive_fake(fake) {
    token = fake.issue_access_token("ada@example.com");
    folder = drive_fake.add_file({.name = "Team's", .mime_type = std::string(fakes::FakeGoogleDrive::kFolderType)});
    other = drive_fake.add_file({.name = "Other", .mime_type = std::string(fakes::FakeGoogleDrive::kFolderType)});
    doc = drive_fake.add_file({.name = "Plan",
                               .mime_type = "application/vnd.google-apps.document",
                               .parents = {folder},
                               .exports = {{"text/plain", "plan text"}}});
    blob = drive_fake.add_file({.name = "a.bin", .parents = {folder}, .content = "bytes"});
  }
  ApiClient api(const std::string& bearer) {
    return ApiClient::build("drive", "v3", std::make_shared<UserCredentials>(UserCredentialsData{.token = bearer}),
                            http);
  }
  int status_of(const ApiRequest& request) {
    try {
      (void)request.execute();
      return 200;
    } catch (const GoogleApiError& error) {
      return error.google_status();
    }
  }

  fakes::FakeGoogleDrive drive_fake;
  std::string token, folder, other, doc, blob;
};

TEST_F(FakeDriveTest, RefusesWhatDriveRefuses) {
  const ApiClient drive = api(token);
  struct Case {
    const char* name;
    ApiMethod method;
    json::Object params;
    int status;
  };
  const Case cases[]{
      {"undefined parameter", kList, {{"nextPage", "x"}}, 400},
      {"export takes no alt", kExport, {{"fileId", doc}, {"mimeType", "text/plain"}, {"alt", "media"}}, 400},
      {"unknown id", kGet, {{"fileId", "nope"}}, 404},
      {"query outside the subset", kList, {{"q", "name contains 'x'"}}, 400},
      {"unterminated quote", kList, {{"q", "'abc in parents"}}, 400},
      {"parents are not writable on update", kUpdate, {{"fileId", blob}, {"body", json::Object{{"parents", json::Array{other}}}}}, 403},
      {"selection of a member the File lacks", kGet, {{"fileId", blob}, {"fields", "id, title"}}, 400},
      {"selection the File lacks beside a sub-selection", kGet, {{"fileId", blob}, {"fields", "owners(emailAddress),folder"}}, 400},
      {"copy selecting a member the File lacks", kCopy, {{"fileId", blob}, {"fields", "parent"}}, 400},
      {"create selecting a member the File lacks", kCreate, {{"fields", "url"}, {"body", json::Object{{"name", "n"}}}}, 400},
      {"update selecting a member the File lacks", kUpdate, {{"fileId", blob}, {"fields", "url"}, {"body", json::Object{}}}, 400},
      {"list selection of a member the FileList lacks", kList, {{"fields", "nextPageToken, items(id)"}}, 400},
      {"list selection of files' member the File lacks", kList, {{"fields", "nextPageToken, files(id,title)"}}, 400},
      {"comments without a selection", kComments, {{"fileId", blob}}, 400},
      {"comments with an empty selection", kComments, {{"fileId", blob}, {"fields", ""}}, 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_of(drive.request(c.method, c.params)), c.status) << c.name;
  }
  http::Request named;
  named.method = "GET";
  named.url = "https://www.googleapis.com/drive/v3/files/" + blob + "?fields=id%2Ctitle";
  named.headers.set("Authorization", "Bearer " + token);
  const http::Response refused = http->perform(named);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Invalid field selection title"), std::string::npos) << refused.body;
  // Sub-selections are not refused for their parent's sake.
  EXPECT_EQ(status_of(drive.request(kList, {{"fields", "nextPageToken, files(id,owners(emailAddress))"}})), 200);
  EXPECT_EQ(status_of(drive.request(kGet, {{"fileId", blob}, {"fields", "id,owners(emailAddress)"}})), 200);
  fake.expire_access_token(token);
  EXPECT_EQ(status_of(api(token).request(kList, {})), 401);
}

// Parameters a method does not define and members its resource lacks get
// Google's 400 and change nothing: files.export takes no supportsAllDrives.
TEST_F(FakeDriveTest, UnknownNamesAreRefusedWithGooglesInvalidPayloadAnswer) {
  const std::string base = "https://www.googleapis.com/drive/v3/files";
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string body;  // empty: none
    std::string message;
  };
  const Case cases[]{
      {"export on a shared drive", "GET", base + "/" + doc + "/export?mimeType=text%2Fplain&supportsAllDrives=true", "",
       fakes::unknown_param_message("supportsAllDrives")},
      {"list parameter Drive lacks", "GET", base + "?nextPage=x", "", fakes::unknown_param_message("nextPage")},
      {"create with an older API's member", "POST", base, R"({"title":"t"})", fakes::unknown_member_message("title")},
      {"update member the File lacks", "PATCH", base + "/" + blob, R"({"name":"b","folder":"x"})",
       fakes::unknown_member_message("folder")},
      {"copy member the File lacks", "POST", base + "/" + blob + "/copy", R"({"parent":"x"})",
       fakes::unknown_member_message("parent")},
      {"permission member the Permission lacks", "POST", base + "/" + blob + "/permissions",
       R"({"role":"reader","type":"user","email":"bo@example.com"})", fakes::unknown_member_message("email")},
      {"operation parameter Drive lacks", "GET", "https://www.googleapis.com/drive/v3/operations/op?wait=true", "",
       fakes::unknown_param_message("wait")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.method = c.method;
    request.url = c.target;
    request.headers.set("Authorization", "Bearer " + token);
    if (!c.body.empty()) request.body = http::RawBody{c.body, "application/json"};
    const http::Response answer = http->perform(request);
    EXPECT_TRUE(fakes::is_invalid_payload(answer.status, answer.body, c.message));
  }
  EXPECT_EQ(drive_fake.file(blob)->at("name"), "a.bin");
  EXPECT_TRUE(drive_fake.permissions(blob).empty());
}

TEST_F(FakeDriveTest, FilesListMoveCopyDeleteExportAndDownloadLink) {
  const ApiClient drive = api(token);
  // An id with a quote is found only through Drive's escape.
  const json::Value listed = drive.request(kList, {{"q", "'" + folder + "' in parents and trashed = false"}}).execute();
  EXPECT_EQ(listed.at("files").as_array().size(), 2u);
  const std::string odd = drive_fake.add_file({.id = "it's\\x", .name = "odd"});
  (void)drive_fake.add_file({.name = "child", .parents = {odd}});
  const json::Value escaped = drive.request(kList, {{"q", "'it\\'s\\\\x' in parents"}}).execute();
  ASSERT_EQ(escaped.at("files").as_array().size(), 1u);
  EXPECT_EQ(escaped.at("files").at(0).at("name"), "child");

  drive_fake.set_max_page_size(1);
  const json::Value page = drive.request(kList, {{"q", "'" + folder + "' in parents"}}).execute();
  EXPECT_EQ(page.at("nextPageToken"), "page-1");

  const json::Value created = drive.request(kCreate, {{"body", json::Object{{"name", "n.txt"}, {"parents", json::Array{folder}}}}},
                                            MediaUpload{.data = MediaUpload::own("new"), .mimetype = "text/plain"})
                                  .execute();
  const std::string id(created.at("id").as_string());
  EXPECT_EQ(drive_fake.content(id), "new");
  EXPECT_EQ(created.at("owners").at(0).at("emailAddress"), "ada@example.com");

  const json::Value moved =
      drive.request(kUpdate, {{"fileId", id}, {"addParents", other}, {"removeParents", folder}}).execute();
  EXPECT_EQ(moved.at("parents"), json::Array{json::Value(other)});
  const json::Value copy = drive.request(kCopy, {{"fileId", id}, {"body", json::Object{{"name", "c.txt"}}}}).execute();
  EXPECT_EQ(drive_fake.content(std::string(copy.at("id").as_string())), "new");
  (void)drive.request(kDelete, {{"fileId", id}}).execute();
  EXPECT_FALSE(drive_fake.file(id));

  EXPECT_EQ(drive.request(kExport, {{"fileId", doc}, {"mimeType", "text/plain"}}).execute_content(), "plan text");

  drive_fake.set_download_polls(1);
  const json::Value operation = drive.request(kDownload, {{"fileId", blob}}).execute();
  EXPECT_EQ(operation.at("done"), false);
  const std::string name(operation.at("name").as_string());
  EXPECT_EQ(drive.request(kOperation, {{"name", name}}).execute().at("done"), false);
  const json::Value done = drive.request(kOperation, {{"name", name}}).execute();
  ASSERT_EQ(done.at("done"), true);
  EXPECT_EQ(drive.fetch_link(std::string(done.at("response").at("downloadUri").as_string()), kDriveLinkTimeout), "bytes");
}

}  // namespace
}  // namespace vesk::google::client
