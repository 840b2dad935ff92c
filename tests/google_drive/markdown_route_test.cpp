#include "fakes/comes_true.hpp"
// POST "/get_markdown_content" end to end: real PDF, DOCX and PPTX files made
// here, stored in the fake Drive, downloaded through Drive's download
// operation (or exported, for Google's own types) and answered as Markdown.

#include "../document/document_fixtures.hpp"
#include "document/conversion_permits.hpp"
#include "drive_server.hpp"
#include "host/errors.hpp"
#include "host/runtime/work_stopped.hpp"

#include <gtest/gtest.h>

#include <future>

#include <vector>

namespace vesk::google::testing {
namespace {

namespace fixtures = document::testing;

constexpr const char* kDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char* kPptxType = "application/vnd.openxmlformats-officedocument.presentationml.presentation";

TEST(MarkdownRoute, ConvertsPdfDocxAndPptxFiles) {
  const Caller caller = linked_caller("markdown");
  const std::string docx = fixtures::docx_of("# Agenda\n\n1. Budget\n2. Hiring\n");
  struct Case {
    fakes::FakeDriveFile file;
    std::string name;
    std::string markdown;
  };
  const Case cases[]{
      {{.name = "report.pdf", .mime_type = "application/pdf",
        .content = fixtures::pdf_of({{"Annual report"}, {"Page two"}})},
       "report.pdf", "Annual report\n\nPage two\n"},
      {{.name = "agenda.docx", .mime_type = kDocxType, .content = docx}, "agenda.docx",
       "# Agenda\n\n1.  Budget\n2.  Hiring\n"},
      {{.name = "deck.pptx", .mime_type = kPptxType,
        .content = fixtures::pptx_of({{.title = "Launch", .paragraphs = {"Date: May"}}, {.title = "Risks"}})},
       "deck.pptx", "## Slide 1\n\n### Launch\n\nDate: May\n\n## Slide 2\n\n### Risks\n"},
      // A Google document is exported as DOCX and converted from that.
      {{.name = "Agenda", .mime_type = "application/vnd.google-apps.document", .exports = {{kDocxType, docx}}},
       "Agenda.docx", "# Agenda\n\n1.  Budget\n2.  Hiring\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = drive().add_file(c.file);
    const auto answer = post(caller, "/get_markdown_content", {{"id", id}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json(), (json::Value(json::Object{
                                 {"data", json::Object{{"name", c.name}, {"markdown", c.markdown}}}, {"meta", nullptr}})))
        << answer.body;
  }
}

TEST(MarkdownRoute, RefusalsNameTheProblem) {
  const Caller caller = linked_caller("markdown-errors");
  const std::string text = drive().add_file({.name = "notes.txt", .mime_type = "text/plain", .content = "hi"});
  const std::string broken =
      drive().add_file({.name = "broken.pdf", .mime_type = "application/pdf", .content = "%PDF-1.7 cut short"});
  const std::string fake_deck = drive().add_file({.name = "x.pptx", .mime_type = kPptxType, .content = "not a zip"});
  struct Case {
    const char* name;
    json::Object body;
    const Caller* caller;
    int status;
    std::string detail;  // empty: not checked
  };
  const Case cases[]{
      {"unsupported type", {{"id", text}}, &caller, 400,
       "Unsupported file type: text/plain. Supported types: application/pdf, " + std::string(kDocxType) + ", " +
           kPptxType},
      {"unreadable pdf", {{"id", broken}}, &caller, 422,
       "Failed to convert PDF to markdown: The PDF is damaged or not a PDF"},
      {"not a presentation", {{"id", fake_deck}}, &caller, 422,
       "Failed to convert PPT to markdown: The content is not a PDF, DOCX or PPTX document"},
      {"missing file", {{"id", "missing"}}, &caller, 404, ""},
      {"no id", {}, &caller, 422, ""},
      {"no credentials", {{"id", text}}, nullptr, 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = server().call("POST", "google_drive", "/get_markdown_content", c.caller, json::Value(c.body));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(answer.json().at("detail"), json::Value(c.detail)) << answer.body;
    }
  }
}

// A conversion asked for while every permit is taken waits its turn, and is
// converted as soon as one frees.
TEST(MarkdownRoute, AConversionBeyondTheBoundWaitsItsTurnAndIsServedWhenAPermitFrees) {
  const Caller caller = linked_caller("markdown-busy");
  const std::string id = drive().add_file(
      {.name = "busy.pdf", .mime_type = "application/pdf", .content = fixtures::pdf_of({{"Later"}})});
  auto& permits = document::conversion_permits();
  // Conversions already running hold every permit the server's bound allows.
  std::vector<host::runtime::FairQueue::Unit> running;
  while (running.size() < permits.capacity()) running.push_back(permits.acquire());
  auto converted = std::async(std::launch::async, [&] { return post(caller, "/get_markdown_content", {{"id", id}}); });
  ASSERT_TRUE(vesk::testing::comes_true([&] { return permits.waiting() == 1; }));
  running.pop_back();
  const auto served = converted.get();
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.json().at("data").at("markdown"), json::Value("Later\n"));
}

}  // namespace
}  // namespace vesk::google::testing
