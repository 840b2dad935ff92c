// POST "/update_document_markdown" end to end: the Markdown becomes a DOCX
// that the fake Drive receives as the document's content, and that pandoc
// reads back to the same headings, lists, links and tables.
#include "docs_server.hpp"
#include "document/pandoc.hpp"
#include "document/zip_archive.hpp"

#include <gtest/gtest.h>

namespace vesk::google::testing {
namespace {

std::string as_markdown(const std::string& docx) {
  document::PandocRun run;
  run.from = "docx";
  run.to = "gfm";
  run.extra_args = {"--wrap=none"};
  return document::run_pandoc(docx, run);
}

TEST(MarkdownUpdate, TheDocumentBecomesTheConvertedMarkdown) {
  const Caller caller = linked_caller("markdown");
  const std::string id = drive().add_file({.name = "Notes", .mime_type = "application/vnd.google-apps.document",
                                           .content = "old", .owner = "ada@example.com"});
  const std::string markdown =
      "# Plan\\n\\nRead the [guide](https://guide.example/start) **now**.\\n"
      "[Home](https://home.example)\\n"
      "* first\\n* second\\n"
      "| Name | Count |\\n|------|-------|\\n| a | 1 |\\n"
      "## Next";
  const auto answer = server().call("POST", "google_docs", "/update_document_markdown", &caller,
                                    json::Value(json::Object{{"document_id", id}, {"markdown_content", markdown}}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.json().at("data").at("id"), json::Value(id));

  const auto uploads = server().google_requests("/upload/drive/v3/files/" + id);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].query_param("fields"), "*");
  const std::string docx = *drive().content(id);
  const std::string back = as_markdown(docx);
  for (const char* expected : {"# Plan", "## Next", "Read the [<u>guide</u>](https://guide.example/start) **now**.",
                               "\n[<u>Home</u>](https://home.example)\n", "-   first", "-   second", "| Name | Count |",
                               "| a    | 1     |"}) {
    EXPECT_NE(back.find(expected), std::string::npos) << expected << "\n" << back;
  }

  // The clean-up: one-inch margins, bordered tables, no bookmarks, blue links.
  document::ZipArchive archive(docx);
  const std::string part = archive.read("word/document.xml");
  EXPECT_NE(part.find(R"(w:top="1440")"), std::string::npos);
  EXPECT_NE(part.find("<w:tblBorders>"), std::string::npos);
  EXPECT_EQ(part.find("bookmarkStart"), std::string::npos);
  EXPECT_NE(part.find(R"(<w:color w:val="0000FF")"), std::string::npos) << part;
}

// Every link pandoc writes stays a link, also beside another URL's link in
// one paragraph and in a list item.
TEST(MarkdownUpdate, EveryLinkOfAParagraphStaysALink) {
  const Caller caller = linked_caller("markdown-links");
  const std::string id = drive().add_file({.name = "Links", .mime_type = "application/vnd.google-apps.document",
                                           .content = "old", .owner = "ada@example.com"});
  const std::string markdown =
      "See [docs](https://docs.example/a) and [blog](https://blog.example/b) or [docs](https://docs.example/a).\n"
      "* [one](https://one.example) then [two](https://two.example)";
  const auto answer = server().call("POST", "google_docs", "/update_document_markdown", &caller,
                                    json::Value(json::Object{{"document_id", id}, {"markdown_content", markdown}}));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string back = as_markdown(*drive().content(id));
  for (const char* expected :
       {"See [<u>docs</u>](https://docs.example/a) and [<u>blog</u>](https://blog.example/b) or "
        "[<u>docs</u>](https://docs.example/a).",
        "[<u>one</u>](https://one.example) then [<u>two</u>](https://two.example)"}) {
    EXPECT_NE(back.find(expected), std::string::npos) << expected << "\n" << back;
  }
}

TEST(MarkdownUpdate, CallerMarkdownReachesNoServerFileOrAddress) {
  const Caller caller = linked_caller("markdown-refusals");
  const std::string id = drive().add_file({.name = "Kept", .mime_type = "application/vnd.google-apps.document",
                                           .content = "kept", .owner = "ada@example.com"});
  const auto update = [&](const std::string& document_id, const std::string& markdown) {
    return server().call("POST", "google_docs", "/update_document_markdown", &caller,
                         json::Value(json::Object{{"document_id", document_id}, {"markdown_content", markdown}}));
  };
  // The converter sees no file of the server: the update is refused and
  // nothing reaches Drive.
  for (const std::string source : {"/etc/hostname", "/proc/1/cmdline", "/usr/share/common-licenses/GPL-3",
                                    "file:///usr/share/common-licenses/GPL-3"}) {
    SCOPED_TRACE(source);
    const auto local = update(id, "![x](" + source + ")");
    EXPECT_EQ(local.status, 422) << local.body;
    EXPECT_EQ(local.json().at("detail"),
              json::Value("Failed to convert markdown to DOCX: Images must be http(s) or data URLs; the local image \"" +
                          source + "\" is refused"))
        << local.body;
    EXPECT_EQ(drive().content(id), "kept");
    EXPECT_TRUE(server().google_requests("/upload/drive/v3/files/" + id).empty());
  }
  // Nor the network: a remote image becomes its description.
  const auto remote = update(id, "![the chart](http://127.0.0.1:9/chart.png)");
  ASSERT_EQ(remote.status, 200) << remote.body;
  EXPECT_NE(as_markdown(*drive().content(id)).find("the chart"), std::string::npos);
  // An unknown document fails at Drive with Drive's status.
  EXPECT_EQ(update("missing", "x").status, 404);
}

}  // namespace
}  // namespace vesk::google::testing
