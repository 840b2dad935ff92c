#include "fakes/fake_google_docs.hpp"

#include "fakes/fake_google_drive.hpp"
#include "json/utf8.hpp"

#include <map>
#include <mutex>
#include <set>

namespace vesk::fakes {
namespace {

constexpr char16_t kMark = u'\uFFFC';

const std::set<std::string> kGetParams{"suggestionsViewMode", "includeTabsContent"};

// The members of the Document resource, of a batchUpdate body and of each
// request kind the fake applies, with its Location and Range.
const std::set<std::string> kDocumentFields{"documentId",   "title",       "tabs",          "body",
                                            "headers",      "footers",     "footnotes",     "documentStyle",
                                            "suggestedDocumentStyleChanges", "namedStyles", "suggestedNamedStylesChanges",
                                            "lists",        "namedRanges", "revisionId",    "suggestionsViewMode",
                                            "inlineObjects", "positionedObjects"};
const std::set<std::string> kBatchFields{"requests", "writeControl"};
const std::set<std::string> kLocationFields{"segmentId", "index", "tabId"};
const std::set<std::string> kRangeFields{"segmentId", "startIndex", "endIndex", "tabId"};
// The object members of a request, each with the members of its type.
const std::map<std::string, std::set<std::string>, std::less<>> kMemberFields{
    {"location", kLocationFields},
    {"tableStartLocation", kLocationFields},
    {"endOfSegmentLocation", {"segmentId", "tabId"}},
    {"range", kRangeFields},
    {"textStyle",
     {"bold", "italic", "underline", "strikethrough", "smallCaps", "backgroundColor", "foregroundColor", "fontSize",
      "weightedFontFamily", "baselineOffset", "link"}},
    {"paragraphStyle",
     {"headingId", "namedStyleType", "alignment", "lineSpacing", "direction", "spacingMode", "spaceAbove",
      "spaceBelow", "borderBetween", "borderTop", "borderBottom", "borderLeft", "borderRight", "indentFirstLine",
      "indentStart", "indentEnd", "tabStops", "keepLinesTogether", "keepWithNext", "avoidWidowAndOrphan", "shading",
      "pageBreakBefore"}},
};
const std::map<std::string, std::set<std::string>, std::less<>> kRequestFields{
    {"insertText", {"text", "location", "endOfSegmentLocation"}},
    {"insertPageBreak", {"location", "endOfSegmentLocation"}},
    {"insertInlineImage", {"uri", "location", "endOfSegmentLocation", "objectSize"}},
    {"createFootnote", {"location", "endOfSegmentLocation"}},
    {"insertTable", {"rows", "columns", "location", "endOfSegmentLocation"}},
    {"updateTableColumnProperties", {"tableStartLocation", "columnIndices", "tableColumnProperties", "fields"}},
    {"updateTextStyle", {"textStyle", "range", "fields"}},
    {"updateParagraphStyle", {"paragraphStyle", "range", "fields"}},
    {"deleteContentRange", {"range"}},
    {"createParagraphBullets", {"range", "bulletPreset"}},
};
// Request kinds whose "fields" mask says what they change.
const std::set<std::string> kMaskedKinds{"updateTableColumnProperties", "updateTextStyle", "updateParagraphStyle"};

std::u16string to_utf16(const std::string& text) {
  std::u16string out;
  for (std::string_view rest(text); !rest.empty();) {
    const json::utf8::Decoded d = json::utf8::decode(rest);
    rest.remove_prefix(d.length);
    if (d.code_point > 0xFFFF) {
      const char32_t offset = d.code_point - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(d.code_point));
    }
  }
  return out;
}

std::string to_utf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t cp = text[i];
    if (cp == kMark) {
      out.push_back('#');
      continue;
    }
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size()) cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
    json::utf8::append(out, cp);
  }
  return out;
}

std::int64_t int_member(const json::Object& o, std::string_view key, std::int64_t fallback = 0) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_number()) return fallback;
  return v->to_number<std::int64_t>();
}

// A segment's units from its content, as Docs numbers them.
std::u16string segment_text(const json::Object& segment) {
  std::u16string out;
  const auto* content = segment.if_contains("content");
  if (content == nullptr || !content->is_array()) return out;
  for (const auto& value : content->as_array()) {
    const json::Object& element = value.as_object();
    const auto start = int_member(element, "startIndex");
    const auto end = int_member(element, "endIndex");
    if (static_cast<std::int64_t>(out.size()) < start) out.append(static_cast<std::size_t>(start) - out.size(), kMark);
    if (const auto* paragraph = element.if_contains("paragraph")) {
      for (const auto& piece : paragraph->as_object().at("elements").as_array()) {
        const json::Object& e = piece.as_object();
        if (const auto* run = e.if_contains("textRun")) {
          out += to_utf16(std::string(run->as_object().at("content").as_string()));
        } else {
          out.append(static_cast<std::size_t>(int_member(e, "endIndex") - int_member(e, "startIndex")), kMark);
        }
      }
    } else {
      out.append(static_cast<std::size_t>(end - start), kMark);
    }
  }
  return out;
}

// A new document's body: the section break and one empty paragraph.
constexpr const char* kNewBody = R"({"content":[{"endIndex":1,"sectionBreak":{}},{"startIndex":1,"endIndex":2,
    "paragraph":{"elements":[{"startIndex":1,"endIndex":2,"textRun":{"content":"\n","textStyle":{}}}]}}]})";

struct Refusal {
  int status;
  std::string message;
};

Reply invalid(std::size_t i, std::string_view kind, const std::string& message) {
  return FakeGoogle::api_error(
      400, "Invalid requests[" + std::to_string(i) + "]." + std::string(kind) + ": " + message, "badRequest");
}

// The first member of the request body (or of one of its object members)
// the kind does not have, as Google names it ("location.offset"); none when
// all are known.
std::optional<std::string> unknown_request_member(const std::string& kind, const json::Object& body) {
  if (auto bad = FakeGoogle::unknown_member(body, kRequestFields.at(kind))) return kind + "." + *bad;
  for (const auto& entry : body) {
    const auto known = kMemberFields.find(entry.key());
    if (known == kMemberFields.end() || !entry.value().is_object()) continue;
    if (auto bad = FakeGoogle::unknown_member(entry.value().as_object(), known->second)) {
      return kind + "." + std::string(entry.key()) + "." + *bad;
    }
  }
  return std::nullopt;
}

}  // namespace

struct FakeGoogleDocs::State {
  explicit State(FakeGoogleDrive* drive) : drive(drive) {}

  FakeGoogleDrive* drive;
  mutable std::mutex mutex;
  std::map<std::string, json::Object> documents;
  std::map<std::string, std::map<std::string, std::u16string>> segments;  // id -> segment id -> text
  std::map<std::string, std::vector<json::Array>> batches;
  std::map<int, Refusal> refusals;  // by batch number
  int batch_count = 0;
  int next_id = 0;

  std::string add(json::Object document) {
    if (!document.contains("documentId")) document["documentId"] = "doc-" + std::to_string(++next_id);
    const std::string id(document.at("documentId").as_string());
    auto& segs = segments[id];
    segs.clear();
    const auto* body = document.if_contains("body");
    segs[""] = body != nullptr ? segment_text(body->as_object()) : std::u16string{kMark, u'\n'};
    if (const auto* footnotes = document.if_contains("footnotes")) {
      for (const auto& entry : footnotes->as_object()) segs[std::string(entry.key())] = segment_text(entry.value().as_object());
    }
    documents[id] = std::move(document);
    return id;
  }

  // Applies one batch to copies of the segments; the copies replace them only when every request passed.
  Reply apply(const std::string& id, const json::Array& requests) {
    if (requests.empty()) return FakeGoogle::api_error(400, "Invalid requests: must contain at least one request.", "badRequest");
    auto segs = segments[id];
    json::Array replies;
    int footnotes = 0;
    for (const auto& [key, text] : segs) footnotes += key.empty() ? 0 : 1;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const auto* request = requests[i].if_object();
      if (request == nullptr || request->size() != 1) return invalid(i, "", "A request must name exactly one kind.");
      const std::string kind(request->begin()->key());
      if (!kRequestFields.contains(kind)) return invalid(i, kind, "Unknown request kind.");
      const json::Object& body = request->begin()->value().as_object();
      if (auto bad = unknown_request_member(kind, body)) return FakeGoogle::unknown_member_error("requests[" + std::to_string(i) + "]." + *bad);
      if (body.contains("location") && body.contains("endOfSegmentLocation")) {
        return invalid(i, kind, "Only one of location or endOfSegmentLocation may be set.");
      }
      if (kMaskedKinds.contains(kind)) {
        const auto* fields = body.if_contains("fields");
        if (fields == nullptr || !fields->is_string() || fields->as_string().empty()) {
          return invalid(i, kind, "At least one field must be listed in 'fields'. (Use '*' to indicate all fields.)");
        }
      }
      const auto segment_of = [&](const json::Object& where) -> std::u16string* {
        const auto* seg = where.if_contains("segmentId");
        const std::string name = seg != nullptr && seg->is_string() ? std::string(seg->as_string()) : "";
        const auto it = segs.find(name);
        return it == segs.end() ? nullptr : &it->second;
      };
      const auto insert_at = [&](const char* where_key, std::u16string units) -> std::optional<Reply> {
        const auto* where = body.if_contains(where_key);
        if (where == nullptr) return invalid(i, kind, std::string("Missing ") + where_key + ".");
        auto* text = segment_of(where->as_object());
        if (text == nullptr) return invalid(i, kind, "Segment with ID " + json::dump(where->as_object().at("segmentId")) + " was not found.");
        const auto index = int_member(where->as_object(), "index", -1);
        const auto length = static_cast<std::int64_t>(text->size());
        if (index < 1) return invalid(i, kind, "The insertion index must be inside the bounds of an existing paragraph.");
        if (index >= length) {
          return invalid(i, kind, "Index " + std::to_string(index) + " must be less than the end index of the referenced segment, " + std::to_string(length) + ".");
        }
        text->insert(static_cast<std::size_t>(index), units);
        return std::nullopt;
      };
      const auto range_of = [&](std::u16string*& text, std::int64_t& start, std::int64_t& end) -> std::optional<Reply> {
        const auto* range = body.if_contains("range");
        if (range == nullptr) return invalid(i, kind, "Missing range.");
        text = segment_of(range->as_object());
        if (text == nullptr) return invalid(i, kind, "Segment with ID " + json::dump(range->as_object().at("segmentId")) + " was not found.");
        start = int_member(range->as_object(), "startIndex", -1);
        end = int_member(range->as_object(), "endIndex", -1);
        if (start < 0 || end <= start) return invalid(i, kind, "The range should not be empty.");
        if (end > static_cast<std::int64_t>(text->size())) {
          return invalid(i, kind, "Index " + std::to_string(end) + " must be less than the end index of the referenced segment, " + std::to_string(text->size()) + ".");
        }
        return std::nullopt;
      };
      std::optional<Reply> refused;
      json::Object reply;
      if (kind == "insertText") {
        const auto* text = body.if_contains("text");
        if (text == nullptr || !text->is_string() || text->as_string().empty()) {
          return invalid(i, kind, "Insert text requests must specify text to insert.");
        }
        refused = insert_at("location", to_utf16(std::string(text->as_string())));
      } else if (kind == "insertPageBreak" || kind == "insertInlineImage") {
        refused = insert_at("location", std::u16string(1, kMark));
      } else if (kind == "createFootnote") {
        refused = insert_at("location", std::u16string(1, kMark));
        if (!refused) {
          const std::string footnote = "kix.fn" + std::to_string(++footnotes);
          segs[footnote] = std::u16string{kMark, u'\n'};
          reply["createFootnote"] = json::Object{{"footnoteId", footnote}};
        }
      } else if (kind == "insertTable") {
        const auto rows = int_member(body, "rows"), columns = int_member(body, "columns");
        if (rows < 1 || columns < 1) return invalid(i, kind, "A table needs at least one row and one column.");
        std::u16string units = u"\n";
        units.push_back(kMark);
        for (std::int64_t r = 0; r < rows; ++r) {
          units.push_back(kMark);
          for (std::int64_t c = 0; c < columns; ++c) units += std::u16string{kMark, u'\n'};
        }
        units.push_back(kMark);
        refused = insert_at("location", units);
      } else if (kind == "updateTableColumnProperties") {
        const auto& where = body.at("tableStartLocation").as_object();
        auto* text = segment_of(where);
        const auto index = int_member(where, "index", -1);
        if (text == nullptr || index < 0 || index >= static_cast<std::int64_t>(text->size()) || (*text)[static_cast<std::size_t>(index)] != kMark) {
          refused = invalid(i, kind, "The table start location must be the start of a table.");
        }
      } else if (kind == "updateTextStyle" || kind == "updateParagraphStyle" || kind == "deleteContentRange" ||
                 kind == "createParagraphBullets") {
        std::u16string* text = nullptr;
        std::int64_t start = 0, end = 0;
        refused = range_of(text, start, end);
        if (!refused && kind == "deleteContentRange") {
          text->erase(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
        } else if (!refused && kind == "createParagraphBullets") {
          // Leading tabs of each paragraph in the range become its nesting level.
          std::u16string out = text->substr(0, static_cast<std::size_t>(start));
          bool at_paragraph_start = start == 0 || (*text)[static_cast<std::size_t>(start - 1)] == u'\n';
          for (auto k = static_cast<std::size_t>(start); k < text->size(); ++k) {
            const char16_t c = (*text)[k];
            if (at_paragraph_start && c == u'\t' && static_cast<std::int64_t>(k) < end) continue;
            at_paragraph_start = c == u'\n' && static_cast<std::int64_t>(k) < end;
            out.push_back(c);
          }
          *text = std::move(out);
        }
      } else {
        return invalid(i, kind, "Unknown request kind.");
      }
      if (refused) return *refused;
      replies.emplace_back(std::move(reply));
    }
    segments[id] = std::move(segs);
    batches[id].push_back(requests);
    return Reply::json(json::Object{{"documentId", id}, {"replies", std::move(replies)},
                                    {"writeControl", json::Object{{"requiredRevisionId", "rev-" + std::to_string(batch_count)}}}});
  }
};

FakeGoogleDocs::FakeGoogleDocs(FakeGoogle& google, FakeGoogleDrive* drive)
    : state_(std::make_shared<State>(drive)) {
  auto s = state_;
  FakeServer& server = google.server();
  server.on_regex("GET", "/v1/documents/([^/]+)", google.guarded([s](const RecordedRequest& r) -> Reply {
    if (const auto name = FakeGoogle::unknown_param(r, kGetParams)) return FakeGoogle::unknown_param_error(*name);
    std::lock_guard lock(s->mutex);
    const auto it = s->documents.find(r.matches[1]);
    if (it == s->documents.end()) return FakeGoogle::not_found();
    return Reply::json(it->second);
  }));
  server.on("POST", "/v1/documents", google.guarded([s](const RecordedRequest& r) -> Reply {
    if (const auto name = FakeGoogle::unknown_param(r, {})) return FakeGoogle::unknown_param_error(*name);
    const json::Value body = r.body.empty() ? json::Value(json::Object{}) : r.json();
    if (body.is_object()) {
      if (auto bad = FakeGoogle::unknown_member(body.as_object(), kDocumentFields)) return FakeGoogle::unknown_member_error(*bad);
    }
    const auto* title = body.is_object() ? body.as_object().if_contains("title") : nullptr;
    std::string id;
    {
      std::lock_guard lock(s->mutex);
      id = s->add(json::Object{{"title", title != nullptr ? *title : json::Value("Untitled document")},
                               {"body", json::parse(kNewBody)},
                               {"revisionId", "rev-0"}});
    }
    if (s->drive != nullptr) {
      const std::string name = title != nullptr && title->is_string() ? std::string(title->as_string()) : "Untitled document";
      (void)s->drive->add_file({.id = id, .name = name, .mime_type = "application/vnd.google-apps.document",
                                .parents = {"root"}, .owner = "ada@example.com"});
    }
    std::lock_guard lock(s->mutex);
    return Reply::json(s->documents.at(id));
  }));
  server.on_regex("POST", "/v1/documents/([^/:]+):batchUpdate", google.guarded([s](const RecordedRequest& r) -> Reply {
    if (const auto name = FakeGoogle::unknown_param(r, {})) return FakeGoogle::unknown_param_error(*name);
    json::Value body;
    try {
      body = r.json();
    } catch (const json::ParseError&) {
      return FakeGoogle::api_error(400, "Invalid JSON payload received.", "badRequest");
    }
    if (body.is_object()) {
      if (auto bad = FakeGoogle::unknown_member(body.as_object(), kBatchFields)) return FakeGoogle::unknown_member_error(*bad);
    }
    std::lock_guard lock(s->mutex);
    if (!s->documents.contains(r.matches[1])) return FakeGoogle::not_found();
    const int number = ++s->batch_count;
    if (const auto it = s->refusals.find(number); it != s->refusals.end()) {
      return FakeGoogle::api_error(it->second.status, it->second.message, "backendError");
    }
    const auto* requests = body.is_object() ? body.as_object().if_contains("requests") : nullptr;
    if (requests == nullptr || !requests->is_array()) {
      return FakeGoogle::api_error(400, "Invalid requests: must contain at least one request.", "badRequest");
    }
    return s->apply(r.matches[1], requests->as_array());
  }));
}

FakeGoogleDocs::~FakeGoogleDocs() = default;

std::string FakeGoogleDocs::add_document(json::Object document) {
  std::string id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->add(std::move(document));
  }
  return id;
}

std::optional<json::Object> FakeGoogleDocs::document(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->documents.find(id);
  if (it == state_->documents.end()) return std::nullopt;
  return it->second;
}

std::string FakeGoogleDocs::text(const std::string& id, const std::string& segment) const {
  std::lock_guard lock(state_->mutex);
  const auto doc = state_->segments.find(id);
  if (doc == state_->segments.end()) return {};
  const auto it = doc->second.find(segment);
  return it == doc->second.end() ? std::string() : to_utf8(it->second);
}

std::vector<json::Array> FakeGoogleDocs::batches(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->batches.find(id);
  return it == state_->batches.end() ? std::vector<json::Array>{} : it->second;
}

void FakeGoogleDocs::refuse_batch(int number, int status, std::string message) {
  std::lock_guard lock(state_->mutex);
  state_->refusals[state_->batch_count + number] = {status, std::move(message)};
}

}  // namespace vesk::fakes
