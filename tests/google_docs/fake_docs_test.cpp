// The fake Docs refuses what Docs refuses, or the copy engine's tests would
// pass on batches no real document takes: every refusal leaves the document
// as it was.
#include "fakes/fake_google.hpp"
#include "fakes/fake_google_docs.hpp"
#include "fakes/google_refusal.hpp"
#include "http/curl_client.hpp"
#include "http/upstream_remap.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vesk::fakes {
namespace {

TEST(FakeDocs, RefusesWhatDocsRefusesAndWritesNothing) {
  FakeGoogle google;
  FakeGoogleDocs docs(google);
  const auto http = std::make_shared<http::CurlClient>(http::UpstreamRemap::parse(google.remap()));
  const std::string token = google.issue_access_token("ada@example.com");
  // "#Hello\n": the section break, then one paragraph (1..7).
  const std::string id = docs.add_document(json::parse(R"({"title":"T","body":{"content":[
      {"endIndex":1,"sectionBreak":{}},
      {"startIndex":1,"endIndex":7,"paragraph":{"elements":[{"startIndex":1,"endIndex":7,
        "textRun":{"content":"Hello\n","textStyle":{}}}]}}]}})").as_object());
  const std::string base = "https://docs.googleapis.com/v1/documents";
  const auto batch = [&](const std::string& requests) { return R"({"requests":[)" + requests + "]}"; };

  struct Case {
    const char* name;
    const char* method;
    std::string url;
    std::string body;       // empty: none
    std::string unknown;    // Google's "Unknown name" refusal of this name ...
    bool parameter = false;  // ... as a query parameter rather than a member
    std::string message = {};  // else a 400 whose message holds this
  };
  const std::string update = base + "/" + id + ":batchUpdate";
  const Case cases[]{
      {"empty text style mask", "POST", update,
       batch(R"({"updateTextStyle":{"textStyle":{},"range":{"startIndex":1,"endIndex":3},"fields":""}})"), "", false,
       "At least one field must be listed in 'fields'"},
      {"paragraph style without a mask", "POST", update,
       batch(R"({"updateParagraphStyle":{"paragraphStyle":{"alignment":"CENTER"},"range":{"startIndex":1,"endIndex":3}}})"),
       "", false, "At least one field must be listed in 'fields'"},
      {"insert without text", "POST", update, batch(R"({"insertText":{"text":"","location":{"index":1}}})"), "", false,
       "Insert text requests must specify text to insert"},
      {"insert before the segment", "POST", update, batch(R"({"insertText":{"text":"x","location":{"index":0}}})"), "",
       false, "insertion index must be inside the bounds"},
      {"insert at the segment's end", "POST", update, batch(R"({"insertText":{"text":"x","location":{"index":7}}})"),
       "", false, "must be less than the end index of the referenced segment, 7"},
      {"range past the segment", "POST", update,
       batch(R"({"deleteContentRange":{"range":{"startIndex":2,"endIndex":8}}})"), "", false,
       "must be less than the end index of the referenced segment, 7"},
      // All or nothing: a good first request is not applied either.
      {"a bad request after a good one", "POST", update,
       batch(R"({"insertText":{"text":"x","location":{"index":1}}},{"insertText":{"text":"","location":{"index":1}}})"),
       "", false, "requests[1].insertText"},
      {"location member Docs lacks", "POST", update,
       batch(R"({"insertText":{"text":"x","location":{"index":1,"offset":2}}})"),
       "requests[0].insertText.location.offset"},
      {"text style member Docs lacks", "POST", update,
       batch(R"({"updateTextStyle":{"textStyle":{"weight":700},"range":{"startIndex":1,"endIndex":3},"fields":"weight"}})"),
       "requests[0].updateTextStyle.textStyle.weight"},
      {"paragraph style member Docs lacks", "POST", update,
       batch(R"({"updateParagraphStyle":{"paragraphStyle":{"align":"CENTER"},"range":{"startIndex":1,"endIndex":3},"fields":"align"}})"),
       "requests[0].updateParagraphStyle.paragraphStyle.align"},
      {"end of segment member Docs lacks", "POST", update,
       batch(R"({"insertText":{"text":"x","endOfSegmentLocation":{"index":1}}})"),
       "requests[0].insertText.endOfSegmentLocation.index"},
      {"both a location and the segment's end", "POST", update,
       batch(R"({"insertText":{"text":"x","location":{"index":1},"endOfSegmentLocation":{}}})"), "", false,
       "Only one of location or endOfSegmentLocation"},
      {"request member Docs lacks", "POST", update,
       batch(R"({"insertText":{"text":"x","location":{"index":1},"style":{}}})"), "requests[0].insertText.style"},
      {"batch member Docs lacks", "POST", update, R"({"requests":[],"documentId":"x"})", "documentId"},
      {"batch parameter Docs lacks", "POST", update + "?revision=3", batch(""), "revision", true},
      {"create member the Document lacks", "POST", base, R"({"title":"t","name":"n"})", "name"},
      {"get parameter Docs lacks", "GET", base + "/" + id + "?view=all", "", "view", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.method = c.method;
    request.url = c.url;
    request.headers.set("Authorization", "Bearer " + token);
    if (!c.body.empty()) request.body = http::RawBody{c.body, "application/json"};
    const http::Response answer = http->perform(request);
    if (!c.unknown.empty()) {
      EXPECT_TRUE(is_invalid_payload(answer.status, answer.body,
                                     c.parameter ? unknown_param_message(c.unknown) : unknown_member_message(c.unknown)));
    } else {
      EXPECT_EQ(answer.status, 400) << answer.body;
      EXPECT_NE(answer.body.find(c.message), std::string::npos) << answer.body;
    }
    EXPECT_EQ(docs.text(id), "#Hello\n");
  }
  EXPECT_TRUE(docs.batches(id).empty());

  // The same requests, well formed, are applied.
  http::Request good;
  good.method = "POST";
  good.url = update;
  good.headers.set("Authorization", "Bearer " + token);
  good.body = http::RawBody{batch(R"({"insertText":{"text":"Oh ","location":{"index":1,"segmentId":null}}},
      {"updateTextStyle":{"textStyle":{"bold":true},"range":{"startIndex":1,"endIndex":3},"fields":"bold"}})"),
                            "application/json"};
  const http::Response applied = http->perform(good);
  EXPECT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(docs.text(id), "#Oh Hello\n");
}

}  // namespace
}  // namespace vesk::fakes
