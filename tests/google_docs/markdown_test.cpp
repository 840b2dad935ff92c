// The Markdown side of the document update: the text the converter gets, the
// links collected from it, and the DOCX clean-up, on small WordprocessingML
// bodies shaped as the converter writes them.
#include "google_docs/helpers/markdown/docx_cleanup.hpp"
#include "google_docs/helpers/markdown/links.hpp"
#include "google_docs/helpers/markdown/normalize.hpp"
#include "google_docs/helpers/markdown/string_set_search.hpp"
#include "host/runtime/executor.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

namespace vesk::google_docs::markdown {
namespace {

TEST(MarkdownText, NormalisedForTheConverter) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"escaped breaks split pieces", "A\\n\\nB", "A\n\n\n\n\n\nB\n\n"},
      {"real line feeds are one piece", "  one\ntwo  \n", "one\ntwo\n\n"},
      {"table rows stay together", "| a |\\n|---|\\n| b |\\nafter", "| a |\n|---|\n| b |\nafter\n\n"},
      {"half a table row is text", "| a\\nb", "| a\n\n\nb\n\n"},
      {"empty", "", "\n\n"},
      {"indented asterisk bullet", "* a\n  * b\n", "* a\n\n  * b\n\n"},
      {"bullets one line apart", "* a\n* b", "* a\n* b\n\n"},
      {"bullets a blank line apart", "* a\n\n* b", "* a\n\n\n* b\n\n"},
      {"star without a space", "* a\n  *b", "* a\n  *b\n\n"},
      {"hyphen bullets untouched", "- a\n  - b", "- a\n  - b\n\n"},
      {"every other of a run", "* a\n  * b\n  * c\n  * d", "* a\n\n  * b\n  * c\n\n  * d\n\n"},
      {"escaped bullets lose their indent", "* a\\n  * b", "* a\n\n\n\n* b\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalize_whitespace(c.in), c.out);
  }
}

TEST(MarkdownLinks, CollectedInTextOrderThenAnchors) {
  const auto links = extract_link_patterns(
      R"(<a href="mailto:x@y">mail</a> see [Site](https://a.example/x) and [Site](https://a.example/x), )"
      R"([img](www.b.example) [rel](/docs) [t](http://c.example "title") [e](mailto:me@x) )"
      R"(<a href='q'>no</a> <a href="https://d.example">D</a> [](http://e.example))");
  std::vector<std::string> seen;
  for (const auto& l : links) seen.push_back(l.display + "=" + l.url);
  EXPECT_EQ(seen, (std::vector<std::string>{"Site=https://a.example/x", "img=www.b.example", "=http://e.example",
                                            "mail=mailto:x@y", "D=https://d.example"}));
  EXPECT_EQ(links[0].full, "[Site](https://a.example/x)");
}

// Fuzzing found a caller's text of link starts whose URLs never close (no
// blank, no ")") costing a scan of the rest of the text per start: minutes
// for 300 KB. Read in one pass now, it still finds the one link that closes.
TEST(MarkdownLinks, UnclosedLinkStartsAreReadOnce) {
  std::string markdown;
  for (int i = 0; i < 20'000; ++i) markdown += "[](www.e.org/a?";
  markdown += " [x](https://x.example) [y](www.y";
  const auto links = extract_link_patterns(markdown);
  ASSERT_EQ(links.size(), 1U);
  EXPECT_EQ(links[0].full, "[x](https://x.example)");
  EXPECT_EQ(links[0].url, "https://x.example");
}

// Each string of the set found once, at the end of its first occurrence,
// also when it lies inside another one or overlaps itself.
TEST(StringSetSearch, EachStringOnceAtItsFirstEnd) {
  StringSetSearch search({"he", "she", "hers", "his", "e", "aa", "\xff"});
  struct Case {
    const char* text;
    std::vector<std::pair<std::size_t, std::size_t>> found;  // (id, end) in order
  };
  const Case cases[] = {
      {"ushers", {{1, 4}, {0, 4}, {4, 4}, {2, 6}}},
      {"hishe he", {{3, 3}, {1, 5}, {0, 5}, {4, 5}}},
      {"aaaa", {{5, 2}}},
      {"", {}},
      {"xyz\xff", {{6, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    for (int again = 0; again < 2; ++again) {  // nothing carries over between searches
      std::vector<std::pair<std::size_t, std::size_t>> found;
      search.find_each(c.text, [&](std::size_t id, std::size_t end) { found.emplace_back(id, end); });
      EXPECT_EQ(found, c.found);
    }
  }
}

// A body from paragraph XML; the rewritten body back as text.
class DocxBody {
 public:
  explicit DocxBody(const std::string& paragraphs) {
    const std::string xml = R"(<w:document xmlns:w="w" xmlns:r="r"><w:body>)" + paragraphs + "</w:body></w:document>";
    EXPECT_TRUE(document_.load_string(xml.c_str(), pugi::parse_default | pugi::parse_ws_pcdata));
    EXPECT_TRUE(relationships_.load_string(R"(<Relationships><Relationship Id="rId1" Type="t" Target="styles.xml"/></Relationships>)"));
  }

  [[nodiscard]] pugi::xml_node body() { return document_.child("w:document").child("w:body"); }

  void links(const std::string& markdown) {
    HyperlinkRelationships ids(relationships_.first_child());
    process_paragraphs(body(), extract_link_patterns(markdown), markdown,
                       [&](const std::string& url) { return ids.id_for(url); });
  }

  [[nodiscard]] std::string xml() {
    std::ostringstream out;
    body().print(out, "", pugi::format_raw);
    return out.str();
  }
  [[nodiscard]] std::string relationships() {
    std::ostringstream out;
    relationships_.print(out, "", pugi::format_raw);
    return out.str();
  }

 private:
  pugi::xml_document document_;
  pugi::xml_document relationships_;
};

std::string styled_run(const std::string& text, const std::string& properties = "") {
  return "<w:r>" + (properties.empty() ? "" : "<w:rPr>" + properties + "</w:rPr>") + "<w:t>" + text + "</w:t></w:r>";
}

TEST(MarkdownLinks, StandaloneLinksBecomeOneHyperlinkEach) {
  DocxBody doc(R"(<w:p><w:pPr><w:pStyle w:val="H1"/></w:pPr><w:hyperlink r:id="rId9">)" + styled_run("Home") +
               R"(</w:hyperlink></w:p><w:p><w:hyperlink r:id="rId9">)" + styled_run("Home") + "</w:hyperlink></w:p>" +
               R"(<w:p><w:hyperlink r:id="rId9">)" + styled_run("Home") + "</w:hyperlink></w:p>");
  doc.links("[Home](https://one.example)\n\n[Home](https://two.example)\n\n");
  const std::string link = R"(<w:r><w:rPr><w:color w:val="0000FF"/><w:u w:val="single"/></w:rPr><w:t xml:space="preserve">Home</w:t></w:r></w:hyperlink></w:p>)";
  // The same text linked twice gets its URLs in order; a third such paragraph
  // names no URL and takes the first link, rather than failing the update.
  EXPECT_EQ(doc.xml(), R"(<w:body><w:p><w:pPr><w:pStyle w:val="H1"/></w:pPr><w:hyperlink r:id="rIdLink1">)" + link +
                           R"(<w:p><w:hyperlink r:id="rIdLink2">)" + link + R"(<w:p><w:hyperlink r:id="rIdLink1">)" +
                           link + "</w:body>");
  EXPECT_NE(doc.relationships().find(R"(<Relationship Id="rIdLink2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink" Target="https://two.example" TargetMode="External"/>)"),
            std::string::npos)
      << doc.relationships();
}

TEST(MarkdownLinks, EmbeddedLinksAreRebuiltKeepingTheirFormatting) {
  DocxBody doc("<w:p>" + styled_run("Read ") + styled_run("the ", "<w:b/>") + R"(<w:hyperlink r:id="rId5">)" +
               styled_run("guide", "<w:rStyle w:val=\"Hyperlink\"/>") + "</w:hyperlink>" + styled_run(" or ", "<w:i/>") +
               R"(<w:hyperlink r:id="rId6">)" + styled_run("faq") + "</w:hyperlink>" + styled_run(".") + "</w:p>");
  doc.links("Read **the** [guide](https://g.example) or *x* [faq](https://f.example).");
  // The link the paragraph is rebuilt for gets a new relationship; the
  // converter's link to the other URL stays a link.
  const std::string plain = R"(<w:t xml:space="preserve">)";
  EXPECT_EQ(doc.xml(),
            "<w:body><w:p><w:r>" + plain + "Read </w:t></w:r><w:r><w:rPr><w:b/></w:rPr>" + plain +
                R"(the </w:t></w:r><w:hyperlink r:id="rIdLink1"><w:r><w:rPr><w:rStyle w:val="Hyperlink"/><w:color w:val="0000FF"/><w:u w:val="single"/></w:rPr>)" +
                plain + "guide</w:t></w:r></w:hyperlink><w:r><w:rPr><w:i/></w:rPr>" + plain +
                R"( or </w:t></w:r><w:hyperlink r:id="rId6"><w:r><w:rPr><w:color w:val="0000FF"/><w:u w:val="single"/></w:rPr>)" +
                plain + "faq</w:t></w:r></w:hyperlink><w:r>" + plain + ".</w:t></w:r></w:p></w:body>");
}

// Many lines and links: every paragraph finds its own line's link although
// a run of it (" now", " end") is in many lines, a link repeated on many
// lines is one relationship, and lines without links change nothing.
TEST(MarkdownLinks, ManyLinesAndLinksEachParagraphGetsItsOwnLink) {
  constexpr int kLines = 300;
  std::string markdown;
  std::string paragraphs;
  std::string expected = "<w:body>";
  std::map<std::string, int> ids;  // relationship ids, in order of first use
  const auto id_of = [&](const std::string& url) { return ids.emplace(url, static_cast<int>(ids.size()) + 1).first->second; };
  const auto plain = [](const std::string& text) { return R"(<w:r><w:t xml:space="preserve">)" + text + "</w:t></w:r>"; };
  const auto link = [&](const std::string& text, const std::string& url) {
    return R"(<w:hyperlink r:id="rIdLink)" + std::to_string(id_of(url)) +
           R"("><w:r><w:rPr><w:color w:val="0000FF"/><w:u w:val="single"/></w:rPr><w:t xml:space="preserve">)" + text +
           "</w:t></w:r></w:hyperlink>";
  };
  for (int i = 0; i < kLines; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%03d", i);
    if (i % 3 == 0) {
      const std::string text = std::string("link ") + number;
      const std::string url = std::string("https://e.example/") + number;
      markdown += std::string("item ") + number + " see [" + text + "](" + url + ") now\n";
      paragraphs += "<w:p>" + styled_run(std::string("item ") + number + " see ") + R"(<w:hyperlink r:id="rId9">)" + styled_run(text) +
                    "</w:hyperlink>" + styled_run(" now") + "</w:p>";
      expected += "<w:p>" + plain(std::string("item ") + number + " see ") + link(text, url) + plain(" now") + "</w:p>";
    } else if (i % 3 == 1) {
      markdown += std::string("note ") + number + " [same](https://s.example) end\n";
      paragraphs += "<w:p>" + styled_run(std::string("note ") + number + " ") + R"(<w:hyperlink r:id="rId9">)" + styled_run("same") +
                    "</w:hyperlink>" + styled_run(" end") + "</w:p>";
      expected += "<w:p>" + plain(std::string("note ") + number + " ") + link("same", "https://s.example") + plain(" end") +
                  "</w:p>";
    } else {
      markdown += std::string("plain ") + number + " now end\n";
      paragraphs += "<w:p>" + styled_run(std::string("plain ") + number + " now end") + "</w:p>";
      expected += "<w:p>" + styled_run(std::string("plain ") + number + " now end") + "</w:p>";
    }
  }
  DocxBody doc(paragraphs);
  doc.links(markdown);
  EXPECT_EQ(doc.xml(), expected + "</w:body>");
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kLines / 3 + 1));
}

TEST(MarkdownLinks, OtherParagraphsOnlyGetTheLookOnRunsHoldingLinks) {
  const std::string untouched = "<w:p>" + styled_run("plain") + R"(</w:p><w:p><w:hyperlink r:id="rId3">)" + styled_run("x") +
                                "</w:hyperlink>" + styled_run("y") + "</w:p>";
  DocxBody doc(untouched + R"(<w:p><w:r><w:pict><w:hyperlink r:id="rId4"/></w:pict></w:r></w:p>)");
  doc.links("nothing linked here");
  EXPECT_EQ(doc.xml(), "<w:body>" + untouched +
                           R"(<w:p><w:r><w:rPr><w:color w:val="0000FF"/><w:u w:val="single"/></w:rPr><w:pict><w:hyperlink r:id="rId4"/></w:pict></w:r></w:p></w:body>)");
}

TEST(DocxCleanup, MarginsBordersAndBookmarks) {
  DocxBody doc(R"(<w:p><w:pPr><w:sectPr><w:pgSz w:w="1"/></w:sectPr></w:pPr><w:bookmarkStart w:id="0" w:name="a"/>)"
               R"(<w:bookmarkEnd w:id="0"/><w:bookmarkEnd w:id="7"/></w:p>)"
               R"(<w:tbl><w:tr/></w:tbl><w:tbl><w:tblPr><w:tblBorders><w:top w:val="double"/></w:tblBorders><w:tblW w:w="0"/></w:tblPr></w:tbl>)"
               R"(<w:sectPr><w:pgMar w:top="10" w:header="720"/></w:sectPr>)");
  adjust_document_margins(doc.body());
  fix_table_borders(doc.body());
  remove_all_bookmarks(doc.body().parent());
  const std::string borders =
      R"(<w:tblBorders><w:top w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:left w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:bottom w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:right w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:insideH w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:insideV w:val="single" w:sz="4" w:space="0" w:color="auto"/></w:tblBorders>)";
  EXPECT_EQ(doc.xml(),
            R"(<w:body><w:p><w:pPr><w:sectPr><w:pgSz w:w="1"/><w:pgMar w:top="1440" w:bottom="1440" w:left="1440" w:right="1440"/></w:sectPr></w:pPr>)"
            R"(<w:bookmarkEnd w:id="7"/></w:p><w:tbl><w:tblPr>)" + borders + R"(</w:tblPr><w:tr/></w:tbl><w:tbl><w:tblPr><w:tblW w:w="0"/>)" +
                borders + R"(</w:tblPr></w:tbl><w:sectPr><w:pgMar w:top="1440" w:header="720" w:bottom="1440" w:left="1440" w:right="1440"/></w:sectPr></w:body>)");
}

// Raw OpenXML in the caller's Markdown reaches the converted part as it was
// written, nested as deep as the caller likes. Each clean-up runs on a fiber,
// as the update does, and takes the deep parts out whole (fuzzing found each
// overflowing a fiber's stack); bookmarks inside bookmarks go too.
TEST(DocxCleanup, DeepOrNestedCallerXmlIsRemovedOnAFiber) {
  std::string deep;
  for (int i = 0; i < 50'000; ++i) deep += "<w:x>";
  for (int i = 0; i < 50'000; ++i) deep += "</w:x>";
  const std::string borders =
      R"(<w:tblBorders><w:top w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:left w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:bottom w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:right w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:insideH w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:insideV w:val="single" w:sz="4" w:space="0" w:color="auto"/></w:tblBorders>)";
  const std::string plain = R"(<w:t xml:space="preserve">)";
  const std::string look = R"(<w:rPr><w:color w:val="0000FF"/><w:u w:val="single"/></w:rPr>)";
  struct Case {
    const char* name;
    std::string body;
    std::function<void(DocxBody&)> clean;
    std::string out;
  };
  const Case cases[] = {
      {"a deep bookmark", R"(<w:p><w:bookmarkStart w:id="1">)" + deep + R"(</w:bookmarkStart>)" + styled_run("a") +
                              R"(<w:bookmarkEnd w:id="1"/></w:p>)",
       [](DocxBody& doc) { remove_all_bookmarks(doc.body().parent()); }, "<w:p>" + styled_run("a") + "</w:p>"},
      {"bookmarks inside bookmarks",
       R"(<w:p><w:bookmarkStart w:id="1"><w:bookmarkStart w:id="2"><w:bookmarkStart w:id="3"/></w:bookmarkStart></w:bookmarkStart>)"
       R"(<w:bookmarkEnd w:id="2"><w:bookmarkEnd w:id="1"/></w:bookmarkEnd><w:bookmarkEnd w:id="4"/></w:p>)",
       [](DocxBody& doc) { remove_all_bookmarks(doc.body().parent()); }, R"(<w:p><w:bookmarkEnd w:id="4"/></w:p>)"},
      {"deep table borders", "<w:tbl><w:tblPr><w:tblBorders>" + deep + "</w:tblBorders></w:tblPr></w:tbl>",
       [](DocxBody& doc) { fix_table_borders(doc.body()); }, "<w:tbl><w:tblPr>" + borders + "</w:tblPr></w:tbl>"},
      {"a deep run of a rebuilt paragraph",
       "<w:p><w:r><w:t>Go to </w:t>" + deep + R"(</w:r><w:hyperlink r:id="rId9">)" + styled_run("home") +
           "</w:hyperlink>" + styled_run(" now") + "</w:p>",
       [](DocxBody& doc) { doc.links("Go to [home](https://example.com) now"); },
       "<w:p><w:r>" + plain + R"(Go to </w:t></w:r><w:hyperlink r:id="rIdLink1"><w:r>)" + look + plain +
           "home</w:t></w:r></w:hyperlink><w:r>" + plain + " now</w:t></w:r></w:p>"},
  };
  host::runtime::Executor executor(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DocxBody doc(c.body);
    executor.submit([&] { c.clean(doc); }).get();
    EXPECT_EQ(doc.xml(), "<w:body>" + c.out + "</w:body>");
  }
}

}  // namespace
}  // namespace vesk::google_docs::markdown
