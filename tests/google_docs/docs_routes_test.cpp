// The plugin "google_docs" end to end: the real server over HTTP and MCP, a
// linked account seeded in the store, the fake Docs and Drive behind Google's
// hosts.
#include "docs_server.hpp"
#include "google_docs/helpers/documents.hpp"
#include "host/errors.hpp"

#include <gtest/gtest.h>

namespace vesk::google::testing {
namespace {

constexpr const char* kDocType = "application/vnd.google-apps.document";

// A text run paragraph from `start`, as Docs answers it (ASCII text).
json::Object body_paragraph(std::int64_t start, const std::string& text, json::Object extra = {}) {
  const auto end = start + static_cast<std::int64_t>(text.size());
  json::Object p{{"elements", json::Array{json::Object{{"startIndex", start}, {"endIndex", end},
                                                       {"textRun", json::Object{{"content", text}, {"textStyle", json::Object{}}}}}}},
                 {"paragraphStyle", json::Object{{"namedStyleType", "NORMAL_TEXT"}}}};
  for (const auto& e : extra) p[e.key()] = e.value();
  return {{"startIndex", start}, {"endIndex", end}, {"paragraph", std::move(p)}};
}

json::Object body(json::Array content) {
  json::Array all{json::Object{{"endIndex", 1}, {"sectionBreak", json::Object{}}}};
  for (auto& c : content) all.push_back(std::move(c));
  return {{"content", std::move(all)}};
}

TEST(DocsQuery, CallerConditionStaysDriveSyntaxBehindTheTypeFilter) {
  const std::string filter = "mimeType='application/vnd.google-apps.document' or "
                             "mimeType='application/vnd.openxmlformats-officedocument.wordprocessingml.document'";
  EXPECT_EQ(google_docs::helpers::documents_query(std::nullopt), filter);
  EXPECT_EQ(google_docs::helpers::documents_query(""), filter);
  // A disjunction cannot widen the listing past Docs and DOCX files.
  EXPECT_EQ(google_docs::helpers::documents_query("name = 'a' or trashed = true"),
            "(" + filter + ") and (name = 'a' or trashed = true)");
  // Brackets and quotes inside a quoted text are part of the text (the last
  // one pairs its quotes into texts, so Drive reads it as a malformed
  // condition rather than a wider one).
  for (const char* kept : {"name = 'a) or (b'", "name = 'it\\'s (1)'", "name contains '\\\\' and (trashed = false)",
                           "fullText contains 'say \"hi\"'", "x') or ('a' = 'a"}) {
    SCOPED_TRACE(kept);
    EXPECT_EQ(google_docs::helpers::documents_query(kept), "(" + filter + ") and (" + kept + ")");
  }
  // A condition that would close the brackets around it, or leave a text
  // open, could reach past the type filter: refused.
  for (const char* widening : {"trashed = false) or (trashed = false", "\") or (\"",
                               "name = 'a\\\\') or (trashed = false", "(trashed = false", "name = 'open",
                               "name = 'a\\'"}) {
    SCOPED_TRACE(widening);
    EXPECT_THROW((void)google_docs::helpers::documents_query(widening), host::BadRequestException);
  }
}

TEST(DocsRoutes, RefusalsComeBeforeAnyGoogleCall) {
  const Caller linked = linked_caller("refusals");
  const Caller drive_only = linked_caller("drive-only", "google_drive");
  const Caller stranger{linked.api_key, "", "", ""};
  const Caller wrong_key{"not-a-key", linked.token, "", ""};
  struct Case {
    const char* name;
    const Caller* caller;
    json::Object body;
    int status;
  };
  const Case cases[] = {
      {"no credentials", nullptr, {{"document_id", "d"}}, 401},
      {"no bearer token", &stranger, {{"document_id", "d"}}, 401},
      {"unknown key", &wrong_key, {{"document_id", "d"}}, 401},
      // An account linked to another Google plugin is not a Docs integration.
      {"no docs integration", &drive_only, {{"document_id", "d"}}, 404},
      {"missing field", &linked, {}, 422},
      {"camelCase field", &linked, {{"documentId", "d"}}, 422},
  };
  const auto before = server().google().server().requests().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server().call("POST", "google_docs", "/get_document", c.caller, json::Value(c.body)).status, c.status);
  }
  EXPECT_EQ(server().google().server().requests().size(), before);
  // Bodies each record refuses.
  for (const auto& [path, body] : std::vector<std::pair<std::string, json::Object>>{
           {"/update_document", {{"document_id", "d"}, {"requests", json::Array{"insertText"}}}},
           {"/copy_content", {{"source_document_id", "a"}, {"destination_document_id", "b"}}},
           {"/copy_content", {{"source_document_id", "a"}, {"destination_document_id", "b"}, {"destination_index", nullptr}}},
           {"/list_comments", {{"document_id", "d"}, {"page_size", 101}}},
           {"/list_comments", {{"document_id", "d"}, {"end_modified_time", "yesterday"}}},
           {"/update_document_markdown", {{"document_id", "d"}}},
       }) {
    SCOPED_TRACE(path + json::dump(body));
    EXPECT_EQ(post(linked, path, body).status, 422);
  }
}

TEST(DocsRoutes, DocumentsAreReadCreatedListedAndUpdated) {
  const Caller caller = linked_caller("documents");
  const std::string id = docs().add_document({{"title", "Plan"}, {"body", body({body_paragraph(1, "Hello\n")})}});

  const json::Value got = data_of(post(caller, "/get_document", {{"document_id", id}}));
  EXPECT_EQ(got.at("title"), "Plan");
  EXPECT_TRUE(got.as_object().contains("document_id"));  // keys answered in snake_case
  const auto gets = server().google_requests("/v1/documents/" + id);
  ASSERT_FALSE(gets.empty());
  EXPECT_FALSE(gets.back().query_param("suggestionsViewMode"));
  (void)data_of(post(caller, "/get_document", {{"document_id", id}, {"suggestions_view_mode", "PREVIEW_WITHOUT_SUGGESTIONS"}}));
  EXPECT_EQ(server().google_requests("/v1/documents/" + id).back().query_param("suggestionsViewMode"),
            "PREVIEW_WITHOUT_SUGGESTIONS");
  // Google's refusal keeps Google's status and message.
  const auto missing = post(caller, "/get_document", {{"document_id", "nope"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("Requested entity was not found."), std::string::npos) << missing.body;

  const std::string folder = drive().add_file({.name = "Team", .mime_type = "application/vnd.google-apps.folder"});
  const json::Value created = data_of(post(caller, "/create_document", {{"title", "Minutes"}, {"folder_parent_id", folder}}));
  const std::string new_id(created.at("document_id").as_string());
  EXPECT_EQ(created.at("title"), "Minutes");
  EXPECT_EQ(drive().file(new_id)->at("parents"), json::Array{json::Value(folder)});
  const json::Value in_root = data_of(post(caller, "/create_document", {{"title", "Loose"}, {"folder_parent_id", ""}}));
  EXPECT_EQ(drive().file(std::string(in_root.at("document_id").as_string()))->at("parents"), json::Array{"root"});

  // The listing keeps Docs and DOCX files and the caller's own Drive condition.
  (void)drive().add_file({.name = "sheet", .mime_type = "application/vnd.google-apps.spreadsheet", .parents = {folder}});
  (void)drive().add_file({.name = "report.docx", .mime_type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document", .parents = {folder}});
  const auto listed = post(caller, "/list_documents", {{"query", "'" + folder + "' in parents or trashed = true"}, {"page_size", 1}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json::Value page = listed.json();
  EXPECT_EQ(page.at("data").as_array().size(), 1u);
  EXPECT_EQ(page.at("meta").at("has_next"), true);
  const auto second = post(caller, "/list_documents", {{"query", "'" + folder + "' in parents or trashed = true"}, {"page_size", 1},
                                                       {"page_token", page.at("meta").at("forwards_cursor")}});
  ASSERT_EQ(second.status, 200) << second.body;
  std::set<std::string> names{std::string(page.at("data").at(0).at("name").as_string()),
                              std::string(second.json().at("data").at(0).at("name").as_string())};
  EXPECT_EQ(names, (std::set<std::string>{"Minutes", "report.docx"}));
  EXPECT_EQ(second.json().at("meta"), json::parse(R"({"has_next":false,"forwards_cursor":null})"));
  const auto sent = server().google_requests("/drive/v3/files").back();
  EXPECT_EQ(sent.query_param("q"), "(mimeType='" + std::string(kDocType) +
                                       "' or mimeType='application/vnd.openxmlformats-officedocument.wordprocessingml.document') "
                                       "and ('" + folder + "' in parents or trashed = true)");
  EXPECT_EQ(sent.query_param("fields"), "*");
  EXPECT_EQ(post(caller, "/list_documents", {{"query", "name contains 'x'"}}).status, 400);
  // A condition that closes the filter's brackets would list the spreadsheet too.
  const auto drive_calls = server().google_requests("/drive/v3/files").size();
  const auto widened = post(caller, "/list_documents", {{"query", "trashed = false) or (trashed = false"}});
  EXPECT_EQ(widened.status, 400) << widened.body;
  EXPECT_EQ(widened.body.find("sheet"), std::string::npos) << widened.body;
  EXPECT_EQ(server().google_requests("/drive/v3/files").size(), drive_calls);

  const json::Value updated = data_of(post(
      caller, "/update_document",
      {{"document_id", id},
       {"requests", json::parse(R"([{"insertText":{"text":"Oh, ","location":{"index":1}}}])")},
       {"write_control", json::Object{{"targetRevisionId", "rev-0"}}}}));
  EXPECT_EQ(updated.at("document_id"), json::Value(id));
  EXPECT_EQ(docs().text(id), "#Oh, Hello\n");
  const json::Value sent_body = server().google_requests("/v1/documents/" + id + ":batchUpdate").back().json();
  EXPECT_EQ(sent_body.at("writeControl"), json::parse(R"({"targetRevisionId":"rev-0"})"));
  // What Docs refuses comes back with Docs' status and message, never as 500.
  for (const auto& requests : {json::parse("[]"), json::parse(R"([{"insertText":{"text":"x","location":{"index":99}}}])"),
                               json::parse(R"([{"insertText":{"text":"x","location":{"index":1,"segmentId":"kix.none"}}}])")}) {
    const auto refused = post(caller, "/update_document", {{"document_id", id}, {"requests", requests}});
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find("nvalid requests"), std::string::npos) << refused.body;
  }
  EXPECT_EQ(docs().text(id), "#Oh, Hello\n");
}

TEST(DocsRoutes, CopyLandsAtTheIndexWithItsListsTablesAndFootnotes) {
  const Caller caller = linked_caller("copy");
  const json::Object footnote = json::parse(R"({"footnoteId":"fn","content":[{"startIndex":0,"endIndex":7,"paragraph":
      {"paragraphStyle":{},"elements":[{"startIndex":0,"endIndex":7,"textRun":{"content":" noted\n","textStyle":{}}}]}}]})").as_object();
  json::Object with_note = body_paragraph(1, "Intro\n");
  auto& elements = with_note.at("paragraph").as_object().at("elements").as_array();
  elements[0].as_object()["endIndex"] = 5;
  elements[0].at("textRun").as_object()["content"] = "Intr";
  elements.push_back(json::Object{{"startIndex", 5}, {"endIndex", 6}, {"footnoteReference", json::Object{{"footnoteId", "fn"}, {"textStyle", json::Object{}}}}});
  elements.push_back(json::Object{{"startIndex", 6}, {"endIndex", 7}, {"textRun", json::Object{{"content", "\n"}, {"textStyle", json::Object{}}}}});
  with_note["endIndex"] = 7;
  const std::string source = docs().add_document(
      {{"title", "Source"},
       {"body", body({with_note, body_paragraph(7, "one\n", {{"bullet", json::Object{{"listId", "L"}}}}),
                      body_paragraph(11, "two\n", {{"bullet", json::Object{{"listId", "L"}, {"nestingLevel", 1}}}}),
                      body_paragraph(15, "End\n")})},
       {"footnotes", json::Object{{"fn", footnote}}},
       {"lists", json::parse(R"({"L":{"listProperties":{"nestingLevels":[{"glyphType":"DECIMAL"},{"glyphType":"DECIMAL"}]}}})")}});
  const std::string destination = docs().add_document({{"title", "Dest"}, {"body", body({body_paragraph(1, "AB\n")})}});

  const json::Value copied = data_of(post(caller, "/copy_content", {{"source_document_id", source},
                                                                     {"destination_document_id", destination},
                                                                     {"destination_index", 3},
                                                                     {"add_ending_page_break", true},
                                                                     {"response_fields", json::Array{"document_id"}}}));
  // 6 (with the reference) + 8 (the list) + 4 + the page break; the answer is never filtered.
  EXPECT_EQ(copied, json::parse(R"({"document_id":")" + destination +
                                R"(","paste_start_index":3,"paste_end_index":22})"));
  EXPECT_EQ(docs().text(destination), "#ABIntr#\none\ntwo\nEnd\n#\n");
  EXPECT_EQ(docs().text(destination, "kix.fn1"), "#noted\n\n");
  const auto batches = docs().batches(destination);
  ASSERT_EQ(batches.size(), 2u);  // the content, then the footnote
  const std::string main = json::dump(batches[0]);
  EXPECT_NE(main.find(R"("createParagraphBullets":{"bulletPreset":"NUMBERED_DECIMAL_NESTED","range":{"startIndex":9,"endIndex":18)"),
            std::string::npos) << main;

  // A copy within one document reads it once.
  const auto reads_before = server().google_requests("/v1/documents/" + source).size();
  const json::Value again = data_of(post(caller, "/copy_content", {{"source_document_id", source}, {"start_index", 15},
                                                                    {"destination_document_id", source}, {"destination_index", 1}}));
  EXPECT_EQ(again.at("paste_end_index"), 5);
  EXPECT_EQ(server().google_requests("/v1/documents/" + source).size(), reads_before + 1);

  // A range that holds nothing copyable writes nothing: Docs refuses an empty batch.
  const auto batches_before = docs().batches(source).size();
  EXPECT_EQ(data_of(post(caller, "/copy_content", {{"source_document_id", source}, {"start_index", 0}, {"end_index", 1},
                                                   {"destination_document_id", source}, {"destination_index", 1}})),
            json::parse(R"({"document_id":")" + source + R"(","paste_start_index":1,"paste_end_index":1})"));
  EXPECT_EQ(docs().batches(source).size(), batches_before);

  struct Refusal {
    const char* name;
    json::Object body;
    int status;
    const char* message;
  };
  const Refusal refusals[] = {
      {"index beyond the destination", {{"destination_index", 500}}, 400, "Invalid paste location: 500. Document index out of range."},
      {"backwards range", {{"start_index", 9}, {"end_index", 4}}, 400, "start_index must be less than end_index"},
      {"unknown source", {{"source_document_id", "nope"}}, 404, "Requested entity was not found."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    json::Object request{{"source_document_id", source}, {"destination_document_id", destination}, {"destination_index", 1}};
    for (const auto& e : r.body) request[e.key()] = e.value();
    const auto before = docs().batches(destination).size();
    const auto answer = post(caller, "/copy_content", request);
    EXPECT_EQ(answer.status, r.status);
    EXPECT_NE(answer.body.find(r.message), std::string::npos) << answer.body;
    EXPECT_EQ(docs().batches(destination).size(), before);
  }

  // A footnote Docs refuses to fill is reported with what was already written.
  const std::string other = docs().add_document({{"title", "Other"}, {"body", body({body_paragraph(1, "X\n")})}});
  docs().refuse_batch(2, 500, "Internal error encountered.");
  const auto partial = post(caller, "/copy_content", {{"source_document_id", source}, {"end_index", 7},
                                                      {"destination_document_id", other}, {"destination_index", 1}});
  EXPECT_EQ(partial.status, 500);
  EXPECT_NE(partial.body.find("Content was pasted at 1 to 7 and 0 of 1 footnotes were filled, but footnote kix.fn1 could "
                              "not be filled: Internal error encountered."),
            std::string::npos)
      << partial.body;
  EXPECT_EQ(docs().text(other), "#Intr#\nX\n");
}

TEST(DocsRoutes, CopiedTablesFillTheirCellsAndALoneListItemJoinsTheParagraph) {
  const Caller caller = linked_caller("copy-table");
  // A 1 x 2 table from 1 ("ab", "c"), then one list item from 11.
  const auto cell = [](std::int64_t start, const std::string& text) {
    return json::Object{{"startIndex", start}, {"endIndex", start + 1 + static_cast<std::int64_t>(text.size())},
                        {"content", json::Array{body_paragraph(start + 1, text)}}};
  };
  const json::Object table{
      {"startIndex", 1}, {"endIndex", 11},
      {"table", json::Object{{"rows", 1}, {"columns", 2},
                             {"tableStyle", json::parse(R"({"tableColumnProperties":[{"widthType":"EVENLY_DISTRIBUTED"},{"widthType":"EVENLY_DISTRIBUTED"}]})")},
                             {"tableRows", json::Array{json::Object{{"startIndex", 2}, {"tableCells", json::Array{cell(3, "ab\n"), cell(7, "c\n")}}}}}}}};
  const std::string source = docs().add_document(
      {{"title", "Table"}, {"body", body({table, body_paragraph(11, "item\n", {{"bullet", json::Object{{"listId", "L"}}}})})}});
  const auto copy = [&](json::Object range) {
    const std::string destination = docs().add_document({{"title", "Into"}, {"body", body({body_paragraph(1, "XY\n")})}});
    json::Object request{{"source_document_id", source}, {"destination_document_id", destination}, {"destination_index", 2}};
    for (const auto& e : range) request[e.key()] = e.value();
    return std::make_pair(destination, data_of(post(caller, "/copy_content", request)));
  };

  const auto [with_table, answer] = copy({{"start_index", 1}, {"end_index", 16}});
  EXPECT_EQ(answer.at("paste_end_index"), 2 + 11 + 5);
  EXPECT_EQ(docs().text(with_table), "#X\n###ab\n#c\n#item\nY\n");

  // One list paragraph cut before its newline, pasted mid-paragraph: plain
  // text in the paragraph, no bullet and no empty bullet range.
  const auto [joined, lone] = copy({{"start_index", 11}, {"end_index", 15}});
  EXPECT_EQ(lone.at("paste_end_index"), 6);
  EXPECT_EQ(docs().text(joined), "#XitemY\n");
  EXPECT_EQ(json::dump(docs().batches(joined).at(0)).find("createParagraphBullets"), std::string::npos);
}

// Docs refuses a whole batch for one request with an empty "fields" mask or
// an empty insert: the copy never sends one, whatever the styles and cuts.
TEST(DocsRoutes, CopyNeverSendsARequestDocsRefuses) {
  const Caller caller = linked_caller("copy-strict");
  const auto run_paragraph = [](std::int64_t start, std::int64_t end, const std::string& text, json::Object text_style,
                                json::Object paragraph_style) {
    return json::Object{
        {"startIndex", start}, {"endIndex", end},
        {"paragraph", json::Object{{"elements", json::Array{json::Object{{"startIndex", start}, {"endIndex", end},
                                                                        {"textRun", json::Object{{"content", text},
                                                                                                 {"textStyle", text_style}}}}}},
                                   {"paragraphStyle", paragraph_style}}}};
  };
  struct Case {
    const char* name;
    json::Object paragraph;  // the source's one paragraph, from 1
    json::Object request;    // the copy's range and options
    std::int64_t destination_index;  // into "#AB\n"
    const char* text;                // the destination afterwards
  };
  const Case cases[]{
      // At the end of a paragraph the break's own empty paragraph style stays.
      {"ending page break appended to a paragraph",
       run_paragraph(1, 3, "x\n", {{"bold", true}}, {{"namedStyleType", "NORMAL_TEXT"}}),
       {{"start_index", 1}, {"end_index", 2}, {"add_ending_page_break", true}}, 3, "#ABx#\n"},
      {"run and paragraph without any style", run_paragraph(1, 7, "plain\n", {}, {}), {}, 1, "#plain\nAB\n"},
      // "a", a surrogate pair at 2-3, "b": a cut between the pair's halves keeps the character.
      {"range inside a surrogate pair", run_paragraph(1, 6, "a\U0001F600b\n", {{"bold", true}}, {}),
       {{"start_index", 3}, {"end_index", 4}}, 2, "#A\U0001F600B\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = docs().add_document({{"title", "From"}, {"body", body({c.paragraph})}});
    const std::string destination = docs().add_document({{"title", "Into"}, {"body", body({body_paragraph(1, "AB\n")})}});
    json::Object request{{"source_document_id", source}, {"destination_document_id", destination},
                         {"destination_index", c.destination_index}};
    for (const auto& e : c.request) request[e.key()] = e.value();
    const auto answer = post(caller, "/copy_content", request);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(docs().text(destination), c.text);
    const std::string sent = json::dump(docs().batches(destination).at(0));
    EXPECT_EQ(sent.find(R"("fields":"")"), std::string::npos) << sent;
    EXPECT_EQ(sent.find(R"("text":"")"), std::string::npos) << sent;
  }
}

// A caller who named no account and has none linked is told so, not
// pointed at an account called "None".
TEST(DocsRoutes, MissingIntegrationSaysNoneIsLinked) {
  const Caller unlinked = server().new_caller("unlinked");
  const auto answer = post(unlinked, "/get_document", {{"document_id", "d"}});
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.json().at("detail"),
            "Integration does not exist: No account is linked to google_docs. Please integrate first.");
  const auto named = server().call("POST", "google_docs", "/get_document", &unlinked,
                                   json::Value(json::Object{{"document_id", "d"}}), {{"X-Vesk-Integration", "bo@example.com"}});
  EXPECT_EQ(named.status, 404);
  EXPECT_EQ(named.json().at("detail"),
            "Integration does not exist: No bo@example.com account found on google_docs. Please integrate first.");
}

TEST(DocsRoutes, CommentsAreListedByPageAndSummarisedForTheCaller) {
  const Caller caller = linked_caller("comments");
  const std::string doc = drive().add_file({.name = "Plan", .mime_type = kDocType});
  const std::string sheet = drive().add_file({.name = "Sheet", .mime_type = "application/vnd.google-apps.spreadsheet"});
  const auto author = [](const std::string& name, const std::string& email) {
    json::Object a{{"displayName", name}};
    if (!email.empty()) a["emailAddress"] = email;
    return a;
  };
  const auto comment = [&](int n, bool resolved, const std::string& content, json::Object by, json::Array replies = {}) {
    return json::Object{{"id", "c" + std::to_string(n)}, {"content", content}, {"resolved", resolved}, {"author", std::move(by)},
                        {"replies", std::move(replies)}, {"modifiedTime", "2024-01-0" + std::to_string(n) + "T00:00:00.000Z"}};
  };
  drive().add_comment(doc, comment(1, false, "see @ada@example.com", author("Bob", "bob@example.com"),
                                   json::Array{json::Object{{"content", "ok"}, {"author", author("Bob", "bob@example.com")}},
                                               json::Object{{"content", "fine"}, {"author", author("Eve", "")}}}));
  drive().add_comment(doc, comment(2, true, "done", author("Ada", "ada@example.com"),
                                   json::Array{json::Object{{"content", "cc @ada@example.com"}, {"author", author("Bob", "bob@example.com")}}}));
  drive().add_comment(doc, comment(3, false, "@ADA@example.com nope", author("Eve", "")));
  json::Object gone = comment(4, false, "deleted", author("Bob", "bob@example.com"));
  gone["deleted"] = true;
  drive().add_comment(doc, gone);

  const auto first = post(caller, "/list_comments", {{"document_id", doc}, {"page_size", 2}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json().at("data").as_array().size(), 2u);
  EXPECT_EQ(first.json().at("meta").at("has_next"), true);
  const auto rest = post(caller, "/list_comments", {{"document_id", doc}, {"page_size", 2},
                                                    {"page_token", first.json().at("meta").at("forwards_cursor")}});
  EXPECT_EQ(rest.json().at("data").as_array().size(), 1u);
  EXPECT_EQ(rest.json().at("meta"), json::parse(R"({"has_next":false,"forwards_cursor":null})"));
  EXPECT_EQ(data_of(post(caller, "/list_comments", {{"document_id", doc}, {"include_deleted", true}})).as_array().size(), 4u);
  // Drive has no upper time bound; the listing applies it itself.
  const json::Value window = data_of(post(caller, "/list_comments", {{"document_id", doc},
                                                                     {"start_modified_time", "2024-01-02T00:00:00.000Z"},
                                                                     {"end_modified_time", "2024-01-02T12:00:00Z"}}));
  ASSERT_EQ(window.as_array().size(), 1u);
  EXPECT_EQ(window.at(0).at("id"), "c2");
  const auto list_sent = server().google_requests("/drive/v3/files/" + doc + "/comments").back();
  EXPECT_FALSE(list_sent.query_param("endModifiedTime"));
  EXPECT_EQ(list_sent.query_param("fields"), "*");

  drive().set_max_page_size(1);
  const json::Value summary = data_of(post(caller, "/summarize_comments", {{"document_id", doc}}));
  EXPECT_EQ(summary, json::parse(R"({
      "all_comments":{"resolved":1,"unresolved":2},
      "for_you_comments":{"resolved":1,"unresolved":1},
      "summarized_contributors":{
        "by_email":[{"email":"bob@example.com","count":2},{"email":"Hidden","count":2},{"email":"ada@example.com","count":1}],
        "by_name":[{"name":"Bob","count":2},{"name":"Eve","count":2},{"name":"Ada","count":1}]}})"));
  drive().set_max_page_size(1000);
  const auto pages = server().google_requests("/drive/v3/files/" + doc + "/comments");
  EXPECT_EQ(pages.back().query_param("pageSize"), "100");
  EXPECT_EQ(pages.back().query_param("pageToken"), "2");  // three pages of one, each asked for in turn
  const auto refused = post(caller, "/summarize_comments", {{"document_id", sheet}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Unsupported file type. Only Google Docs files are supported."), std::string::npos);
  EXPECT_EQ(post(caller, "/summarize_comments", {{"document_id", "nope"}}).status, 404);
}

TEST(DocsRoutes, RoutesAreMcpToolsWithTheSameEnvelope) {
  const Caller caller = linked_caller("mcp");
  const json::Value listed = server().rpc("google_docs", "tools/list", {}, caller);
  std::vector<std::string> names;
  for (const auto& tool : listed.at("result").at("tools").as_array()) names.emplace_back(tool.at("name").as_string());
  for (const char* name : {"google_docs_get_document", "google_docs_list_documents", "google_docs_create_document",
                           "google_docs_update_document", "google_docs_copy_content",
                           "google_docs_update_document_markdown", "google_docs_list_comments",
                           "google_docs_summarize_comments"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  const std::string id = docs().add_document({{"title", "Via MCP"}});
  const json::Value called = server().rpc(
      "google_docs", "tools/call",
      {{"name", "google_docs_get_document"}, {"arguments", json::Object{{"request", json::Object{{"document_id", id}}}}}},
      caller);
  const std::string text(called.at("result").at("content").at(0).at("text").as_string());
  const json::Value envelope = json::parse(text);
  EXPECT_EQ(envelope.at("data").at("title"), "Via MCP");
  EXPECT_TRUE(envelope.as_object().contains("meta"));
}

}  // namespace
}  // namespace vesk::google::testing
