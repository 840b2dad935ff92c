// Markdown from real PDF, DOCX and PPTX documents made by the tests, the
// format told from the bytes alone, and the limits of each reader.

#include "document/errors.hpp"
#include "document/markdown.hpp"
#include "document_fixtures.hpp"
#include "hostile_pdfs.hpp"

#include <gtest/gtest.h>

namespace vesk::document {
namespace {

using namespace std::chrono_literals;

template <class Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const DocumentError& error) {
    return error.what();
  }
  return "no error";
}

TEST(Markdown, EachFormatIsRecognisedFromItsBytesAndRead) {
  const std::string pdf = testing::pdf_of({{"Quarterly report", "Revenue (net) grew"}, {"Second page"}});
  const std::string docx = testing::docx_of("# Minutes\n\nWe agreed on **three** points.\n");
  const std::string pptx = testing::pptx_of({{.title = "Kick-off", .paragraphs = {"Goals", "Team"}},
                                             {.title = "Numbers", .table = {{"Region", "Sales"}, {"North", "1|2"}}}});
  struct Case {
    const char* name;
    const std::string& bytes;
    DocumentFormat format;
    std::string markdown;
  };
  const Case cases[]{
      {"pdf", pdf, DocumentFormat::pdf, "Quarterly report\nRevenue (net) grew\n\nSecond page\n"},
      {"docx", docx, DocumentFormat::docx, "# Minutes\n\nWe agreed on **three** points.\n"},
      {"pptx", pptx, DocumentFormat::pptx,
       "## Slide 1\n\n### Kick-off\n\nGoals\n\nTeam\n\n"
       "## Slide 2\n\n### Numbers\n\n| Region | Sales |\n| --- | --- |\n| North | 1\\|2 |\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recognise_format(c.bytes), c.format);
    EXPECT_EQ(to_markdown(c.bytes), c.markdown);
  }
}

TEST(Markdown, UnknownDamagedOrOversizedContentIsRefused) {
  const std::string pdf = testing::pdf_of({{"one"}, {"two"}, {"three"}});
  const std::string pptx = testing::pptx_of({{.title = "A"}, {.title = "B"}});
  const std::string bomb = testing::zip_of({{"ppt/presentation.xml", std::string(1 << 20, ' ') + "<p/>"}});
  const std::string docx_like = testing::zip_of({{"word/document.xml", "not xml"}});
  struct Case {
    const char* name;
    std::string bytes;
    MarkdownLimits limits;
    std::string message;
  };
  const Case cases[]{
      {"plain text", "just words", {}, "The content is not a PDF, DOCX or PPTX document"},
      {"other zip", testing::zip_of({{"a.txt", "a"}}), {}, "The content is not a PDF, DOCX or PPTX document"},
      {"broken pdf", "%PDF-1.4\ngarbage", {}, "The PDF is damaged or not a PDF"},
      // Not an empty document: the one page's text is there but cannot be decoded.
      {"damaged content stream", testing::pdf_with_damaged_content_stream(), {},
       "The PDF is damaged: its text could not be read"},
      {"too many pages", pdf, {.max_pdf_pages = 2}, "The PDF has more than 2 pages"},
      {"pdf text cap", pdf, {.max_output_bytes = 5}, "The PDF's text exceeds 5 bytes"},
      {"pdf time limit", pdf, {.time_limit = 0ms}, "Reading the PDF took longer than 0 s"},
      {"slides text cap", pptx, {.max_output_bytes = 5}, "The presentation's text exceeds 5 bytes"},
      {"slides time limit", pptx, {.time_limit = 0ms}, "Reading the presentation took longer than 0 s"},
      {"slides bomb", bomb, {.archive = {.max_entry_bytes = 1024}}, "The archive entry ppt/presentation.xml is larger"},
      {"damaged docx", docx_like, {}, "pandoc failed: "},
      // Refused for the limit it broke, although no format was recognised.
      {"too many entries", pptx, {.archive = {.max_entries = 5}}, "The archive holds more than 5 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = error_of([&] { (void)to_markdown(c.bytes, c.limits); });
    EXPECT_TRUE(message.starts_with(c.message)) << message;
  }
}

TEST(Markdown, SlidesFollowThePresentationsListAndSkipEmptyText) {
  // pptx_of stores slide N of the list in the file of the reversed number.
  const std::string pptx = testing::pptx_of({{.title = "First"}, {.paragraphs = {"only body"}}, {.title = "Third"}});
  EXPECT_EQ(pptx_to_markdown(pptx), "## Slide 1\n\n### First\n\n## Slide 2\n\nonly body\n\n## Slide 3\n\n### Third\n");
}

}  // namespace
}  // namespace vesk::document
