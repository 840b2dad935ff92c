// The copy engine's request objects and structural elements, against the
// index arithmetic Docs applies: each case pastes at a running index and
// checks every request's position and the length that moves the index on.
#include "google_docs/helpers/copy_content/requests.hpp"
#include "google_docs/helpers/copy_content/structural_elements.hpp"
#include "json/json.hpp"

#include <gtest/gtest.h>

namespace vesk::google_docs::copy_content {
namespace {

ParagraphElement text(const std::string& content, json::Object style = {{"bold", true}}) {
  auto insert = std::make_shared<InsertText>(content);
  const auto length = insert->length();
  return {insert, std::make_shared<UpdateTextStyle>(std::move(style), length)};
}

std::shared_ptr<Paragraph> element_paragraph(std::vector<ParagraphElement> elements,
                                     json::Object style = {{"direction", "LEFT_TO_RIGHT"}}) {
  return std::make_shared<Paragraph>(std::move(elements), style);
}

// "kind@index" or "kind@start-end" for each request, in order.
std::vector<std::string> positions(const json::Array& requests) {
  std::vector<std::string> out;
  for (const auto& request : requests) {
    const auto& [kind, body] = *request.as_object().begin();
    const json::Object& b = body.as_object();
    std::string where;
    if (const auto* location = b.if_contains("location")) {
      where = std::to_string(location->at("index").as_int64());
    } else if (const auto* range = b.if_contains("range")) {
      where = std::to_string(range->at("startIndex").as_int64()) + "-" + std::to_string(range->at("endIndex").as_int64());
    } else if (const auto* table = b.if_contains("tableStartLocation")) {
      where = "table" + std::to_string(table->at("index").as_int64());
    }
    out.push_back(std::string(kind) + "@" + where);
  }
  return out;
}

TEST(CopyRequests, LengthsCountUtf16Units) {
  struct Case {
    const char* text;
    std::int64_t length;
    std::int64_t pairs;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"a\U0001F600b", 4, 1},       // an emoji is a surrogate pair
      {"\uFFFF", 1, 0},             // the last unit that needs no pair
      {"\U00010000", 2, 1},         // the first that does
      {"\t\t\t", 3, 0},
      {"h\u00e9llo\n", 6, 0},       // two UTF-8 bytes, one unit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const InsertText insert(c.text);
    EXPECT_EQ(insert.length(), c.length);
    EXPECT_EQ(insert.get_utf16_surrogate_pairs(), c.pairs);
  }
  EXPECT_EQ(utf16_slice("a\U0001F600bcd", 3, 2), "bc");
  // A cut between the two units of a pair keeps the whole character, never
  // half of it and never nothing.
  struct Slice {
    std::int64_t offset;
    std::int64_t length;
    const char* text;
  };
  for (const Slice& c : {Slice{2, 2, "\U0001F600b"}, Slice{0, 2, "a\U0001F600"}, Slice{2, 1, "\U0001F600"},
                         Slice{1, 1, "\U0001F600"}, Slice{3, 1, "b"}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    EXPECT_EQ(utf16_slice("a\U0001F600b", c.offset, c.length), c.text);
  }
}

TEST(CopyRequests, RequestsCarryTheirPositionAndSegment) {
  EXPECT_EQ(json::Value(InsertPageBreak().paste(5)),
            json::parse(R"({"insertPageBreak":{"location":{"index":5,"segmentId":null}}})"));
  EXPECT_EQ(json::Value(CreateFootnote({}).paste(3, "kix.fn1")),
            json::parse(R"({"createFootnote":{"location":{"index":3,"segmentId":"kix.fn1"}}})"));
  const UpdateTextStyle link({{"link", json::Object{{"url", "u"}}}, {"underline", true}, {"foregroundColor", json::Object{}}});
  EXPECT_EQ(json::Value(link.paste(10)), json::parse(R"({"updateTextStyle":{"textStyle":{"link":{"url":"u"},
      "underline":true,"foregroundColor":{}},"range":{"startIndex":10,"endIndex":11,"segmentId":null},
      "fields":"link,underline,foregroundColor"}})"));
  // A style setting nothing (Docs refuses its empty mask) says so, and is never sent.
  EXPECT_TRUE(UpdateParagraphStyle({}, 3).changes_nothing());
  EXPECT_TRUE(UpdateTextStyle({{"bold", true}}, 0).changes_nothing());
  EXPECT_FALSE(UpdateTextStyle({{"bold", true}}, 1).changes_nothing());
  EXPECT_EQ(json::Value(CreateParagraphBullet(12, "NUMBERED_DECIMAL_ALPHA_ROMAN").paste(5)),
            json::parse(R"({"createParagraphBullets":{"bulletPreset":"NUMBERED_DECIMAL_ALPHA_ROMAN",
      "range":{"startIndex":5,"endIndex":17,"segmentId":null}}})"));
  EXPECT_EQ(CreateParagraphBullet(3).bullet_preset, "BULLET_DISC_CIRCLE_SQUARE");
  EXPECT_EQ(json::Value(InsertInlineImage("https://img", json::parse(R"({"height":{"magnitude":5},"x":1})")).paste(7)),
            json::parse(R"({"insertInlineImage":{"uri":"https://img","location":{"index":7,"segmentId":null},
      "objectSize":{"height":{"magnitude":5},"x":1}}})"));
  EXPECT_EQ(InsertTable(2, 3).length(), 9);
  EXPECT_EQ(InsertTable(1, 1).length(), 3);
  EXPECT_EQ(json::Value(UpdateTableColumnProperties(1, json::parse(R"({"widthType":"EVENLY"})")).paste(11)),
            json::parse(R"({"updateTableColumnProperties":{"tableStartLocation":{"index":11,"segmentId":null},
      "columnIndices":[1],"tableColumnProperties":{"widthType":"EVENLY"},"fields":"*"}})"));
}

TEST(CopyElements, ParagraphPastesInsertsThenParagraphStyleThenTextStyles) {
  const auto p = element_paragraph({text("Hello "), text("world\n")},
                           {{"headingId", "h.1"}, {"alignment", "CENTER"}, {"lineSpacing", 115}, {"direction", "LTR"}});
  EXPECT_EQ(p->length(), 12);
  const json::Array requests = p->paste(10);
  EXPECT_EQ(positions(requests), (std::vector<std::string>{"insertText@10", "insertText@16",
                                                           "updateParagraphStyle@10-22", "updateTextStyle@10-16",
                                                           "updateTextStyle@16-22"}));
  // Heading ids belong to the source document.
  EXPECT_EQ(requests[2].at("updateParagraphStyle").at("fields"), "alignment,lineSpacing,direction");
  // Pasted elsewhere: the same requests shifted.
  EXPECT_EQ(positions(p->paste(39)).front(), "insertText@39");

  p->style->style.stable_erase("alignment");
  EXPECT_EQ(p->paste(10)[2].at("updateParagraphStyle").at("fields"), "lineSpacing,direction");
  p->prevent_update_paragraph_style();
  EXPECT_EQ(positions(p->paste(10)), (std::vector<std::string>{"insertText@10", "insertText@16",
                                                               "updateTextStyle@10-16", "updateTextStyle@16-22"}));
  EXPECT_EQ(p->length(), 12);

  // Styles that set nothing are left out, in a paragraph and in a list: Docs
  // refuses an empty "fields" mask and writes nothing of the batch.
  const auto bare = element_paragraph({text("plain", {}), text("bold\n")}, {});
  EXPECT_EQ(positions(bare->paste(3)),
            (std::vector<std::string>{"insertText@3", "insertText@8", "updateTextStyle@8-13"}));
  EXPECT_EQ(positions(BulletGroupParagraph({{bare, 0}}, std::nullopt).paste(3)),
            (std::vector<std::string>{"insertText@3", "insertText@8", "createParagraphBullets@3-13",
                                      "updateTextStyle@8-13"}));
}

TEST(CopyElements, FootnotesComeInTheOrderOfTheirReferences) {
  const StructuralElements first{element_paragraph({text("one\n")})};
  const StructuralElements second{element_paragraph({text("two\n")})};
  const auto note = [](StructuralElements contents) {
    return ParagraphElement(std::make_shared<CreateFootnote>(std::move(contents)), std::make_shared<UpdateTextStyle>(json::Object{}));
  };
  const auto p = element_paragraph({text("a"), note(first), text("b\n")});
  EXPECT_EQ(p->length(), 4);
  EXPECT_EQ(positions(p->paste(1))[1], "createFootnote@2");
  EXPECT_EQ(positions(p->paste(1))[2], "insertText@3");
  const BulletGroupParagraph group({{element_paragraph({note(first), text("x\n")}), 0}, {element_paragraph({text("y\n")}), 0},
                                    {element_paragraph({note(second), text("z\n")}), 1}},
                                   std::nullopt);
  const auto footnotes = group.get_footnotes_post_requests();
  ASSERT_EQ(footnotes.size(), 2u);
  EXPECT_EQ(footnotes[0], first);
  EXPECT_EQ(footnotes[1], second);
  EXPECT_TRUE(element_paragraph({text("x\n")})->get_footnotes_post_requests().empty());
}

TEST(CopyElements, BulletGroupCountsNestingTabsOnlyWhileTheyExist) {
  BulletGroupParagraph group({{element_paragraph({text("First\n")}), 0},
                              {element_paragraph({text("Next\n")}), 1},
                              {element_paragraph({text("Thr"), text("ird\n")}), 2}},
                             "NUMBERED_DECIMAL_NESTED");
  EXPECT_EQ(group.length(), 18);
  const json::Array requests = group.paste(100);
  EXPECT_EQ(positions(requests),
            (std::vector<std::string>{"insertText@100", "insertText@106", "insertText@107", "insertText@112",
                                      "insertText@114", "insertText@117", "createParagraphBullets@100-121",
                                      "updateParagraphStyle@100-106", "updateTextStyle@100-106",
                                      "updateParagraphStyle@106-111", "updateTextStyle@106-111",
                                      "updateParagraphStyle@111-118", "updateTextStyle@111-114",
                                      "updateTextStyle@114-118"}));
  EXPECT_EQ(requests[1].at("insertText").at("text"), "\t");
  EXPECT_EQ(requests[3].at("insertText").at("text"), "\t\t");
  EXPECT_EQ(requests[6].at("createParagraphBullets").at("bulletPreset"), "NUMBERED_DECIMAL_NESTED");

  // Taking paragraphs out leaves the rest as it was.
  const auto first = group.remove_first_paragraph();
  EXPECT_TRUE(first->style.has_value());
  EXPECT_EQ(group.length(), 12);
  EXPECT_EQ(group.bullet_preset, "NUMBERED_DECIMAL_NESTED");
  (void)group.remove_last_paragraph();
  (void)group.remove_first_paragraph();
  // An emptied group writes nothing at all: Docs refuses an empty bullet range.
  EXPECT_EQ(group.length(), 0);
  EXPECT_TRUE(group.paste(5).empty());
  EXPECT_THROW((void)group.remove_first_paragraph(), std::out_of_range);
  EXPECT_THROW((void)group.remove_last_paragraph(), std::out_of_range);

  for (const auto& preset : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    EXPECT_EQ(BulletGroupParagraph({}, preset).bullet_preset, "BULLET_DISC_CIRCLE_SQUARE");
  }
}

TEST(CopyElements, TableFillsCellsAgainstTheFinishedGrid) {
  const auto element = [](int length) -> StructuralElementPtr {
    return element_paragraph({text(std::string(static_cast<std::size_t>(length - 1), 'x') + "\n")});
  };
  const Table table(2, 2, json::parse(R"([{"widthType":"EVENLY"},{"widthType":"FIXED_WIDTH"}])").as_array(),
                    {{{element(3)}, {}}, {{element(5), element(2)}, {}}});
  EXPECT_EQ(table.length(), 23);
  const auto at = positions(table.paste(10));
  EXPECT_EQ(at, (std::vector<std::string>{"insertTable@10", "updateTableColumnProperties@table11",
                                          "updateTableColumnProperties@table11", "insertText@14",
                                          "updateParagraphStyle@14-17", "updateTextStyle@14-17", "insertText@22",
                                          "updateParagraphStyle@22-27", "updateTextStyle@22-27", "insertText@27",
                                          "updateParagraphStyle@27-29", "updateTextStyle@27-29"}));
  EXPECT_EQ(table.paste(10)[2].at("updateTableColumnProperties").at("columnIndices"), json::Array{1});

  const Table empty(1, 1, json::Array{}, {{{}}});
  EXPECT_EQ(empty.length(), 6);
  EXPECT_EQ(positions(empty.paste(4)), std::vector<std::string>{"insertTable@4"});

  // A table inside a cell is one element there, pasted at the cell's index.
  const Table outer(1, 2, json::Array{}, {{{std::make_shared<Table>(empty)}, {element(2)}}});
  EXPECT_EQ(outer.length(), 3 + 1 + (6 + 2) + (2 + 2));
  EXPECT_EQ(positions(outer.paste(0)),
            (std::vector<std::string>{"insertTable@0", "insertTable@4", "insertText@12", "updateParagraphStyle@12-14",
                                      "updateTextStyle@12-14"}));
}

}  // namespace
}  // namespace vesk::google_docs::copy_content
