// The Drive routes as MCP tools: every route but the two that move file
// content as uploads or downloads is a tool, in route order, and a tool call
// answers the same envelope as the HTTP route; a failed route answers its
// HTTP error text as {"error": ...}.

#include "../document/document_fixtures.hpp"
#include "drive_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vesk::google::testing {
namespace {

std::vector<std::string> tool_names(const Caller& caller) {
  std::vector<std::string> names;
  const json::Value listed = server().rpc("google_drive", "tools/list", {}, caller);
  for (const auto& tool : listed.at("result").at("tools").as_array()) names.emplace_back(tool.at("name").as_string());
  return names;
}

TEST(DriveMcp, RoutesAreToolsExceptUploadAndDownload) {
  const Caller caller = linked_caller("mcp-list");
  const std::vector<std::string> names = tool_names(caller);
  const std::vector<std::string> in_route_order{
      "google_drive_search_files",         "google_drive_get_file",          "google_drive_create_folder",
      "google_drive_update_file",          "google_drive_update_folder",     "google_drive_copy_file",
      "google_drive_delete_file",          "google_drive_get_markdown_content", "google_drive_create_permission",
      "google_drive_list_permissions",     "google_drive_get_permission",    "google_drive_update_permission",
      "google_drive_delete_permission",    "google_drive_list_recent_files_from_yesterday"};
  auto at = names.begin();
  for (const std::string& name : in_route_order) {
    SCOPED_TRACE(name);
    // Searched after the previous one: a tool out of route order is not found.
    const auto found = std::find(at, names.end(), name);
    ASSERT_NE(found, names.end()) << "missing or out of route order";
    at = found + 1;
  }
  for (const char* excluded : {"google_drive_create_file", "google_drive_download_file"}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), excluded), names.end()) << excluded;
  }
}

TEST(DriveMcp, ToolCallsAnswerTheHttpEnvelope) {
  const Caller caller = linked_caller("mcp-call");
  const std::string folder = drive().add_file({.name = "Shared", .mime_type = "application/vnd.google-apps.folder"});
  const std::string file = drive().add_file({.name = "notes.txt", .mime_type = "text/plain", .parents = {folder},
                                             .content = "hi", .owner = "ada@example.com"});
  const std::string deck = drive().add_file(
      {.name = "deck.pptx",
       .mime_type = "application/vnd.openxmlformats-officedocument.presentationml.presentation",
       .content = document::testing::pptx_of({{.title = "Hello"}})});
  struct Case {
    const char* route;
    json::Object request;
    bool error;
  };
  const Case cases[]{
      {"search_files", {{"query", "'" + folder + "' in parents"}}, false},
      {"get_file", {{"id", file}}, false},
      {"get_markdown_content", {{"id", deck}}, false},
      {"list_permissions", {{"file_id", file}}, false},
      {"get_markdown_content", {{"id", file}}, true},  // an unsupported type
      {"get_file", {{"id", "missing"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + json::dump(c.request));
    const auto over_http = post(caller, std::string("/") + c.route, c.request);
    const json::Value called = server().rpc(
        "google_drive", "tools/call",
        {{"name", std::string("google_drive_") + c.route}, {"arguments", json::Object{{"request", c.request}}}}, caller);
    const json::Value& result = called.at("result");
    EXPECT_EQ(result.at("isError"), json::Value(false)) << json::dump(called);
    const json::Value answer = json::parse(result.at("content").at(0).at("text").as_string());
    if (c.error) {
      EXPECT_NE(over_http.status, 200);
      EXPECT_EQ(answer, json::Value(json::Object{{"error", over_http.json().at("detail")}}));
    } else {
      ASSERT_EQ(over_http.status, 200) << over_http.body;
      EXPECT_EQ(answer, over_http.json());
    }
  }
}

}  // namespace
}  // namespace vesk::google::testing
