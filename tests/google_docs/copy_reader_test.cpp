// Reading a source range into structural elements, the document resources
// behind it, and the writer's judgement of the paste location: against small
// documents shaped as the Docs API answers them.
#include "google_docs/helpers/copy_content/copy_reader.hpp"
#include "google_docs/helpers/copy_content/paste_writer.hpp"
#include "google_docs/helpers/document_resources.hpp"
#include "host/errors.hpp"
#include "host/runtime/executor.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

namespace vesk::google_docs::copy_content {
namespace {

// A paragraph element of one text run from `start`.
json::Object run(std::int64_t start, const std::string& text, json::Object style = {}) {
  const auto end = start + utf16_length(text);
  return {{"startIndex", start}, {"endIndex", end},
          {"textRun", json::Object{{"content", text}, {"textStyle", std::move(style)}}}};
}

json::Object paragraph(std::int64_t start, const std::string& text, json::Object extra = {}) {
  json::Object p{{"elements", json::Array{run(start, text)}}, {"paragraphStyle", json::Object{{"namedStyleType", "NORMAL_TEXT"}}}};
  for (const auto& e : extra) p[e.key()] = e.value();
  return {{"startIndex", start}, {"endIndex", start + utf16_length(text)}, {"paragraph", std::move(p)}};
}

json::Object listed(std::int64_t start, const std::string& text, const std::string& list, int level) {
  return paragraph(start, text, {{"bullet", json::Object{{"listId", list}, {"nestingLevel", level}}}});
}

json::Object section_break() { return {{"endIndex", 1}, {"sectionBreak", json::Object{}}}; }

// A 1 x 1 table from `start` whose cell holds `text`.
json::Object table(std::int64_t start, const std::string& text) {
  const auto content = start + 3;
  const auto end = content + utf16_length(text);
  json::Object cell{{"startIndex", start + 2}, {"endIndex", end}, {"content", json::Array{paragraph(content, text)}}};
  return {{"startIndex", start}, {"endIndex", end + 1},
          {"table", json::Object{{"rows", 1}, {"columns", 1},
                                 {"tableRows", json::Array{json::Object{{"tableCells", json::Array{cell}}}}},
                                 {"tableStyle", json::Object{{"tableColumnProperties", json::Array{json::Object{{"widthType", "EVENLY"}}}}}}}}};
}

json::Object document(json::Array content, json::Object extra = {}) {
  json::Object doc{{"body", json::Object{{"content", std::move(content)}}},
                   {"lists", json::Object{{"L1", json::parse(R"({"listProperties":{"nestingLevels":[
                        {"glyphType":"DECIMAL"},{"glyphType":"ALPHA"}]}})")},
                                          {"L2", json::parse(R"({"listProperties":{"nestingLevels":[
                        {"glyphSymbol":"\u2605"}]}})")}}}};
  for (const auto& e : extra) doc[e.key()] = e.value();
  return doc;
}

// "P:<text>", "G<n>:<preset>" or "T" for each element.
std::vector<std::string> shape(const StructuralElements& elements) {
  std::vector<std::string> out;
  for (const auto& element : elements) {
    if (const auto* p = dynamic_cast<const Paragraph*>(element.get())) {
      std::string text;
      for (const auto& e : p->elements) {
        if (const auto* t = dynamic_cast<const InsertText*>(e.get_element().get())) text += t->text;
      }
      out.push_back("P:" + text);
    } else if (const auto* g = dynamic_cast<const BulletGroupParagraph*>(element.get())) {
      out.push_back("G" + std::to_string(g->elements.size()) + ":" + g->bullet_preset);
    } else {
      out.push_back("T");
    }
  }
  return out;
}

StructuralElements read(const json::Object& doc, std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
  return DocumentCopyReader().read(doc, CopyIndex(start, end)).first;
}

TEST(CopyReader, RangesCutRunsGroupListsAndKeepWholeTablesOnly) {
  // 0-1 break; 1-13 "Hello world!\n"; 13-18 and 18-23 a list; 23-40 a table; 40-50.
  const json::Object doc = document({section_break(), paragraph(1, "Hello world\n"), listed(13, "One\n", "L1", 0),
                                     listed(18, "Two\n", "L1", 1), table(23, "abcdefghijkl\n"),
                                     paragraph(40, "0123456789")});
  EXPECT_EQ(shape(read(doc, 7, 45)),
            (std::vector<std::string>{"P:world\n", "G2:NUMBERED_DECIMAL_ALPHA_ROMAN", "T", "P:01234"}));
  EXPECT_EQ(shape(read(doc, 25, 45)), std::vector<std::string>{"P:01234"});
  EXPECT_EQ(shape(read(doc, std::nullopt, std::nullopt)).size(), 4u);
  // The table starting exactly at the range's start is kept; ending one short of it, not.
  EXPECT_EQ(shape(read(doc, 23, 40)), std::vector<std::string>{"T"});
  EXPECT_EQ(shape(read(doc, 18, 39)), std::vector<std::string>{"G1:NUMBERED_DECIMAL_ALPHA_ROMAN"});
  // A range ending on an element's start leaves it out.
  EXPECT_EQ(shape(read(doc, 1, 13)), std::vector<std::string>{"P:Hello world\n"});

  // The cell is read up to, not including, its own newline.
  const auto elements = read(doc, 23, 40);
  const auto& cell = dynamic_cast<const Table&>(*elements[0]).contents.at(0).at(0);
  EXPECT_EQ(shape(cell), std::vector<std::string>{"P:abcdefghijkl"});

  EXPECT_THROW((void)CopyIndex(5, 5), host::BadRequestException);
  EXPECT_THROW((void)CopyIndex(std::nullopt, 1), host::BadRequestException);
}

TEST(CopyReader, ListsSplitOnOtherContentButNotOnElementsThatYieldNothing) {
  const json::Object doc = document({section_break(), listed(1, "a\n", "L1", 0), listed(3, "b\n", "L1", 0),
                                     listed(5, "c\n", "L2", 0), paragraph(7, "plain\n"), listed(13, "d\n", "L1", 0),
                                     json::Object{{"startIndex", 15}, {"endIndex", 16}, {"tableOfContents", json::Object{}}},
                                     listed(16, "e\n", "LX", 0)});
  EXPECT_EQ(shape(read(doc, std::nullopt, std::nullopt)),
            (std::vector<std::string>{"G2:NUMBERED_DECIMAL_ALPHA_ROMAN", "G1:BULLET_STAR_CIRCLE_SQUARE", "P:plain\n",
                                      "G1:NUMBERED_DECIMAL_ALPHA_ROMAN", "G1:BULLET_DISC_CIRCLE_SQUARE"}));
}

TEST(CopyReader, ElementKindsBecomeInsertsStyledFromTheNamedStyle) {
  const json::Object named = json::parse(R"({"styles":[
      {"namedStyleType":"NORMAL_TEXT","textStyle":{"fontSize":{"magnitude":11,"unit":"PT"},"weightedFontFamily":{"fontFamily":"Arial"}},
       "paragraphStyle":{"lineSpacing":115}},
      {"namedStyleType":"HEADING_1","textStyle":{"fontSize":{"magnitude":20}},"paragraphStyle":{"headingId":"h"}}]})").as_object();
  json::Array elements{
      run(1, "a\U0001F600bc", json::Object{{"bold", true}}),
      json::Object{{"startIndex", 6}, {"endIndex", 7}, {"richLink", json::parse(R"({"richLinkProperties":{"title":"Plan","uri":"https://d/plan"}})")}},
      json::Object{{"startIndex", 7}, {"endIndex", 8}, {"person", json::parse(R"({"personProperties":{"name":"Ada","email":"ada@example.com"}})")}},
      json::Object{{"startIndex", 8}, {"endIndex", 9}, {"horizontalRule", json::Object{}}},
      json::Object{{"startIndex", 9}, {"endIndex", 10}, {"inlineObjectElement", json::Object{{"inlineObjectId", "img"}, {"textStyle", json::Object{}}}}},
      json::Object{{"startIndex", 10}, {"endIndex", 11}, {"inlineObjectElement", json::Object{{"inlineObjectId", "chart"}, {"textStyle", json::Object{}}}}},
      json::Object{{"startIndex", 11}, {"endIndex", 12}, {"footnoteReference", json::Object{{"footnoteId", "fn"}, {"textStyle", json::Object{}}}}},
      run(12, "\n")};
  const json::Object doc = document(
      {section_break(), json::Object{{"startIndex", 1}, {"endIndex", 13},
                                     {"paragraph", json::Object{{"elements", elements},
                                                                {"paragraphStyle", json::Object{{"namedStyleType", "HEADING_1"}, {"pageBreakBefore", true}}}}}}},
      {{"namedStyles", named},
       {"inlineObjects", json::parse(R"({"img":{"inlineObjectProperties":{"embeddedObject":{"imageProperties":{"contentUri":"https://img"},"size":{"width":{"magnitude":3}}}}},
                                         "chart":{"inlineObjectProperties":{"embeddedObject":{"embeddedDrawingProperties":{},"size":{}}}}})")},
       {"footnotes", json::parse(R"({"fn":{"footnoteId":"fn","content":[{"startIndex":0,"endIndex":6,"paragraph":{
           "paragraphStyle":{"pageBreakBefore":true},"elements":[{"startIndex":0,"endIndex":6,"textRun":{"content":" note\n","textStyle":{}}}]}}]}})")}});
  // From index 3, inside the emoji's surrogate pair: the cut moves to the
  // emoji's start, so it is copied whole.
  const auto read_elements = read(doc, 3, std::nullopt);
  ASSERT_EQ(read_elements.size(), 1u);
  const auto& p = dynamic_cast<const Paragraph&>(*read_elements[0]);
  ASSERT_EQ(p.elements.size(), 6u);  // the rule and the chart are not copied
  const auto text_of = [&](std::size_t i) { return dynamic_cast<const InsertText&>(*p.elements[i].get_element()).text; };
  EXPECT_EQ(text_of(0), "\U0001F600bc");
  EXPECT_EQ(p.elements[0].get_style()->style_length, 4);
  // From index 4, just after the emoji, the run starts at "b".
  const auto after = read(doc, 4, std::nullopt);
  EXPECT_EQ(dynamic_cast<const InsertText&>(*dynamic_cast<const Paragraph&>(*after.at(0)).elements.at(0).get_element()).text,
            "bc");
  EXPECT_EQ(json::Value(p.elements[0].get_style()->style),
            json::parse(R"({"bold":true,"fontSize":{"magnitude":20,"unit":"PT"},"weightedFontFamily":{"fontFamily":"Arial"}})"));
  EXPECT_EQ(text_of(1), "Plan");
  EXPECT_EQ(p.elements[1].get_style()->style.at("link"), json::parse(R"({"url":"https://d/plan"})"));
  EXPECT_EQ(p.elements[1].get_style()->style_length, 4);
  EXPECT_EQ(text_of(2), "Ada");
  EXPECT_EQ(p.elements[2].get_style()->style.at("link").at("url"), "mailto:ada@example.com");
  EXPECT_EQ(dynamic_cast<const InsertInlineImage&>(*p.elements[3].get_element()).image_uri, "https://img");
  const auto& footnote = dynamic_cast<const CreateFootnote&>(*p.elements[4].get_element());
  ASSERT_EQ(footnote.contents.size(), 1u);
  // Footnote paragraphs lose "pageBreakBefore"; the top-level one keeps it, without its heading id.
  EXPECT_FALSE(dynamic_cast<const Paragraph&>(*footnote.contents[0]).style->style.contains("pageBreakBefore"));
  EXPECT_EQ(json::Value(p.style->style),
            json::parse(R"({"namedStyleType":"HEADING_1","pageBreakBefore":true,"lineSpacing":115})"));
  EXPECT_EQ(p.style->paste(1).at("updateParagraphStyle").at("fields"), "namedStyleType,pageBreakBefore,lineSpacing");
}

// `depth` 1 x 1 tables, each in the cell of the one before, a paragraph in
// the innermost; built from the inside out. Every table and cell spans the
// same indices, so each lies whole inside the range its cell is read with.
json::Object nested_tables(std::size_t depth) {
  json::Object content = paragraph(1, "x");
  for (std::size_t i = 0; i < depth; ++i) {
    json::Object cell{{"startIndex", 1}, {"endIndex", 3}, {"content", json::Array{std::move(content)}}};
    json::Object table{{"rows", 1}, {"columns", 1},
                       {"tableRows", json::Array{json::Object{{"tableCells", json::Array{std::move(cell)}}}}}};
    content = json::Object{{"startIndex", 1}, {"endIndex", 2}, {"table", std::move(table)}};
  }
  return document({std::move(content)});
}

// A footnote whose text refers to itself, which no walk may follow for ever.
json::Object self_referring_footnote() {
  const json::Value reference = json::parse(
      R"({"startIndex":1,"endIndex":2,"footnoteReference":{"footnoteId":"fn","textStyle":{}}})");
  json::Object paragraph_element{{"startIndex", 1}, {"endIndex", 2},
                                 {"paragraph", json::Object{{"elements", json::Array{reference}}}}};
  return document({paragraph_element},
                  {{"footnotes", json::Object{{"fn", json::Object{{"content", json::Array{paragraph_element}}}}}}});
}

TEST(CopyReader, SegmentsNestToTheBoundOnAFibersStackAndDeeperIsRefused) {
  struct Case {
    const char* name;
    json::Object document;
    bool accepted;
  };
  const Case cases[]{
      {"tables at the bound", nested_tables(kMaxSegmentNesting), true},
      {"tables one deeper", nested_tables(kMaxSegmentNesting + 1), false},
      {"footnote naming itself", self_referring_footnote(), false},
  };
  host::runtime::Executor executor(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read, then every later walk of the result (lengths, requests,
    // footnotes, and letting it go), on a fiber of the default stack.
    const auto outcome = executor.submit([&]() -> std::string {
      try {
        StructuralElements elements = read(c.document, std::nullopt, std::nullopt);
        std::size_t requests = 0;
        for (const auto& element : elements) {
          requests += element->paste(element->length()).size() + element->get_footnotes_post_requests().size();
        }
        return requests > 0 ? "read" : "nothing read";
      } catch (const host::VeskException& error) {
        return std::to_string(error.status_code()) + " " + error.what();
      }
    }).get();
    EXPECT_EQ(outcome, c.accepted ? "read"
                                  : "502 Google answered a document whose tables and footnotes nest more than " +
                                        std::to_string(kMaxSegmentNesting) + " deep");
  }
}

TEST(DocumentResources, StylesInheritAndListsGetPresetsFromTwoLevels) {
  const auto presets = [](const std::string& levels) {
    const json::Object doc{{"lists", json::Object{{"L", json::Object{{"listProperties", json::Object{
                                                                                      {"nestingLevels", json::parse(levels)}}}}}}}};
    return std::string(get_document_resources(doc).list_bullet_formats.at("L").as_string());
  };
  struct Case {
    const char* levels;
    const char* preset;
  };
  const Case cases[] = {
      {R"([{"glyphSymbol":"\u25CF"},{}])", "BULLET_DISC_CIRCLE_SQUARE"},
      {R"([{"glyphSymbol":"\u2756"},{"glyphSymbol":"\u27A2"}])", "BULLET_DIAMONDX_ARROW3D_SQUARE"},
      {R"([{"glyphSymbol":"\u2756"},{"glyphSymbol":"\u25A0"}])", "BULLET_DIAMONDX_HOLLOWDIAMOND_SQUARE"},
      {R"([{"glyphSymbol":"\u2605"},{"glyphType":"DECIMAL"}])", "BULLET_STAR_CIRCLE_SQUARE"},
      {R"([{"glyphType":"DECIMAL"},{"glyphType":"DECIMAL"}])", "NUMBERED_DECIMAL_NESTED"},
      {R"([{"glyphType":"DECIMAL"},{"glyphType":"ROMAN"}])", "NUMBERED_DECIMAL_ALPHA_ROMAN"},
      {R"([{"glyphType":"ZERO_DECIMAL"},{}])", "NUMBERED_ZERODECIMAL_ALPHA_ROMAN"},
      {R"([{"glyphType":"UPPER_ROMAN"},{}])", "NUMBERED_UPPERROMAN_UPPERALPHA_DECIMAL"},
      {R"([{"glyphType":"ROMAN"},{}])", "BULLET_DISC_CIRCLE_SQUARE"},
      {R"([{"glyphType":"GLYPH_TYPE_UNSPECIFIED","glyphSymbol":"\u2605"},{}])", "BULLET_DISC_CIRCLE_SQUARE"},
      {R"([{},{}])", "BULLET_DISC_CIRCLE_SQUARE"},
      // A list of one level is read like one whose second level is unknown.
      {R"([{"glyphType":"DECIMAL"}])", "NUMBERED_DECIMAL_ALPHA_ROMAN"},
      {R"([{"glyphSymbol":"\u2605"}])", "BULLET_STAR_CIRCLE_SQUARE"},
      {R"([])", "BULLET_DISC_CIRCLE_SQUARE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    EXPECT_EQ(presets(c.levels), c.preset);
  }

  const json::Object doc = json::parse(R"({"namedStyles":{"styles":[
      {"namedStyleType":"NORMAL_TEXT","textStyle":{"fontSize":{"magnitude":11},"foregroundColor":{"color":{"rgbColor":{"red":0.1,"green":0.2}}}},"paragraphStyle":{}},
      {"namedStyleType":"HEADING_1","textStyle":{"fontSize":{"magnitude":20},"foregroundColor":{"color":{"rgbColor":{"red":1}}}},"paragraphStyle":{}},
      {"textStyle":{},"paragraphStyle":{"alignment":"END"}}]}})").as_object();
  const DocumentResources resources = get_document_resources(doc);
  EXPECT_EQ(resources.styles.at("HEADING_1").at("text_style"),
            json::parse(R"({"fontSize":{"magnitude":20},"foregroundColor":{"color":{"rgbColor":{"red":1,"green":0.2}}}})"));
  EXPECT_EQ(resources.styles.at("NORMAL_TEXT").at("text_style").at("fontSize"), json::parse(R"({"magnitude":11})"));
  EXPECT_EQ(resources.styles.at("").at("text_style").at("fontSize"), json::parse(R"({"magnitude":11})"));
  EXPECT_TRUE(get_document_resources({}).styles.empty());

  // Google's answer missing what it always carries is Google's fault, named.
  for (const char* broken : {R"({"namedStyles":{"styles":[{"namedStyleType":"NORMAL_TEXT","textStyle":{}}]}})",
                             R"({"namedStyles":{"styles":[{"namedStyleType":"TITLE","textStyle":{},"paragraphStyle":{}}]}})",
                             R"({"inlineObjects":{"i":{"inlineObjectProperties":{}}}})",
                             R"({"lists":{"L":{}}})"}) {
    SCOPED_TRACE(broken);
    try {
      (void)get_document_resources(json::parse(broken).as_object());
      ADD_FAILURE() << "accepted";
    } catch (const host::VeskException& error) {
      EXPECT_EQ(error.status_code(), 502);
    }
  }
}

TEST(PasteWriter, LocationCategoryIsDecidedByTheElementEndingThere) {
  const json::Object body = json::parse(R"({"content":[{"endIndex":1},{"startIndex":1,"endIndex":7},
      {"startIndex":7,"endIndex":20},{"startIndex":20,"endIndex":24}]})").as_object();
  struct Case {
    std::int64_t index;
    const char* category;
  };
  const Case cases[] = {{0, "append_paragraph"}, {1, "outside_paragraph"}, {3, "inside_paragraph"},
                        {6, "append_paragraph"}, {7, "outside_paragraph"}, {12, "inside_paragraph"},
                        {19, "append_paragraph"}, {20, "outside_paragraph"}, {23, "append_paragraph"},
                        {24, "outside_paragraph"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    EXPECT_EQ(to_string(get_paste_location_category(body, c.index)), c.category);
  }
  for (const std::int64_t index : {25, -1}) {
    try {
      (void)get_paste_location_category(body, index);
      ADD_FAILURE() << index;
    } catch (const host::BadRequestException& error) {
      EXPECT_EQ(std::string(error.what()), "Invalid paste location: " + std::to_string(index) + ". Document index out of range.");
    }
  }
  EXPECT_THROW((void)get_paste_location_category({}, 1), host::BadRequestException);
}

TEST(PasteWriter, MergedEndsLoseBulletAndStyleAndEmptiedGroupsVanish) {
  const auto para = [](const std::string& text) {
    auto insert = std::make_shared<InsertText>(text);
    const auto length = insert->length();
    return std::make_shared<Paragraph>(
        std::vector<ParagraphElement>{{insert, std::make_shared<UpdateTextStyle>(json::Object{}, length)}},
        json::Object{{"alignment", "CENTER"}});
  };
  const auto group = [&](std::vector<std::string> texts) {
    std::vector<BulletGroupParagraph::Entry> entries;
    for (auto& t : texts) entries.emplace_back(para(t), 0);
    return std::make_shared<BulletGroupParagraph>(std::move(entries), std::nullopt);
  };
  // "P+"/"P-": paragraph with or without its style; "G<n>": a group.
  const auto shape = [](const StructuralElements& elements) {
    std::string out;
    for (const auto& e : elements) {
      if (const auto* p = dynamic_cast<const Paragraph*>(e.get())) out += p->style ? "P+ " : "P- ";
      if (const auto* g = dynamic_cast<const BulletGroupParagraph*>(e.get())) out += "G" + std::to_string(g->elements.size()) + " ";
    }
    return out;
  };
  struct Case {
    const char* name;
    std::function<StructuralElements()> make;
    PasteLocationCategory category;
    const char* expected;
  };
  const Case cases[] = {
      {"group inside a paragraph", [&] { return StructuralElements{group({"a\n", "b\n", "c\n"})}; },
       PasteLocationCategory::INSIDE_PARAGRAPH, "P+ G2 "},
      {"open last list paragraph", [&] { return StructuralElements{group({"a\n", "b"})}; },
       PasteLocationCategory::NEW_PARAGRAPH, "G1 P- "},
      // One list paragraph pasted mid-paragraph: its group empties and goes.
      {"single open list paragraph", [&] { return StructuralElements{group({"ab"})}; },
       PasteLocationCategory::INSIDE_PARAGRAPH, "P- "},
      {"single closed list paragraph", [&] { return StructuralElements{group({"ab\n"})}; },
       PasteLocationCategory::APPEND_PARAGRAPH, "P+ "},
      {"plain paragraphs appended", [&] { return StructuralElements{para("a\n"), para("b")}; },
       PasteLocationCategory::APPEND_PARAGRAPH, "P- P+ "},
      {"plain paragraphs between elements", [&] { return StructuralElements{para("a\n"), para("b")}; },
       PasteLocationCategory::NEW_PARAGRAPH, "P+ P- "},
      {"nothing", [] { return StructuralElements{}; }, PasteLocationCategory::INSIDE_PARAGRAPH, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StructuralElements elements = c.make();
    prevent_merged_paragraph_styles(elements, c.category);
    EXPECT_EQ(shape(elements), c.expected);
  }
}

}  // namespace
}  // namespace vesk::google_docs::copy_content
