#include "fakes/fake_gmail.hpp"

#include "host/crypto/base64.hpp"
#include "web/target.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <variant>

namespace vesk::fakes {
namespace {

constexpr std::string_view kBase = "/gmail/v1/users/([^/]+)";

const std::set<std::string> kNoParams{};
const std::set<std::string> kListParams{"includeSpamTrash", "labelIds", "maxResults", "pageToken", "q"};
const std::set<std::string> kDraftListParams{"includeSpamTrash", "maxResults", "pageToken", "q"};
const std::set<std::string> kGetParams{"format", "metadataHeaders"};
const std::set<std::string> kDraftGetParams{"format"};
// The members of Gmail's Message resource.
const std::set<std::string> kMessageFields{"id",          "threadId",     "labelIds", "snippet",
                                           "historyId",   "internalDate", "payload",  "sizeEstimate",
                                           "raw",         "classificationLabelValues"};
const std::set<std::string> kMessageFormats{"full", "metadata", "minimal", "raw"};
const std::set<std::string> kThreadFormats{"full", "metadata", "minimal"};
const std::set<std::string> kSystemLabels{"INBOX", "SENT",    "DRAFT",     "SPAM",     "TRASH",
                                          "UNREAD", "STARRED", "IMPORTANT", "CHAT"};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool contains_ci(std::string_view haystack, std::string_view needle) {
  return lower(haystack).find(lower(needle)) != std::string::npos;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// ---- RFC 822 / MIME reading -------------------------------------------------

struct Header {
  std::string name;
  std::string value;
};

// Header lines unfolded, and the body after the blank line.
std::pair<std::vector<Header>, std::string> split_message(std::string_view text) {
  std::vector<Header> headers;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.empty()) return {headers, std::string(end < text.size() ? text.substr(end + 1) : "")};
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
      headers.back().value += std::string(line);
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      headers.push_back({std::string(line.substr(0, colon)), trim(line.substr(colon + 1))});
    }
    pos = end + 1;
  }
  return {headers, ""};
}

std::string find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (lower(h.name) == lower(name)) return h.value;
  }
  return {};
}

// "type/subtype; a=b; c="d"" -> lower-cased type and parameters (names lower-cased).
std::pair<std::string, std::map<std::string, std::string>> parse_parameters(std::string_view value) {
  std::map<std::string, std::string> params;
  const auto semicolon = value.find(';');
  std::string head = lower(trim(value.substr(0, semicolon)));
  std::size_t pos = semicolon == std::string_view::npos ? value.size() : semicolon + 1;
  while (pos < value.size()) {
    while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t' || value[pos] == ';')) ++pos;
    const auto eq = value.find('=', pos);
    if (eq == std::string_view::npos) break;
    const std::string name = lower(trim(value.substr(pos, eq - pos)));
    pos = eq + 1;
    std::string v;
    if (pos < value.size() && value[pos] == '"') {
      ++pos;
      while (pos < value.size() && value[pos] != '"') {
        if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
        v.push_back(value[pos++]);
      }
      ++pos;
    } else {
      const auto end = value.find(';', pos);
      v = trim(value.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
      pos = end == std::string_view::npos ? value.size() : end;
    }
    params[name] = v;
  }
  return {head, params};
}

// Calls `visit(text, part id)` for each part between the boundary lines of a
// multipart body, until it answers true; whether one did.
bool for_each_part(std::string_view body, const std::string& boundary, const std::string& part_id,
                   const std::function<bool(std::string_view, const std::string&)>& visit) {
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  int index = 0;
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos = body.find('\n', pos);
    if (pos == std::string_view::npos) break;
    ++pos;
    std::size_t next = body.find("\n" + delimiter, pos);
    if (next == std::string_view::npos) next = body.size();
    const std::string child_id = (part_id.empty() ? "" : part_id + ".") + std::to_string(index++);
    if (visit(body.substr(pos, next - pos), child_id)) return true;
    pos = next == body.size() ? std::string_view::npos : next + 1;
  }
  return false;
}

std::string decode_base64_body(std::string_view text) {
  std::string clean;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') clean.push_back(c);
  }
  return host::crypto::base64_decode(clean);
}

std::string decode_quoted_printable(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out.push_back(text[i]);
    } else if (i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;  // soft line break
    } else if (i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back('=');
    }
  }
  return out;
}

// A part's body bytes, its transfer encoding undone.
std::string decode_transfer(const std::vector<Header>& headers, const std::string& body) {
  const std::string encoding = lower(find_header(headers, "Content-Transfer-Encoding"));
  return encoding == "base64"             ? decode_base64_body(body)
         : encoding == "quoted-printable" ? decode_quoted_printable(body)
                                          : body;
}

std::string part_filename(const std::vector<Header>& headers) {
  auto [disposition, dparams] = parse_parameters(find_header(headers, "Content-Disposition"));
  if (const auto it = dparams.find("filename*"); it != dparams.end()) {
    const auto quote = it->second.find('\'');
    const auto second = quote == std::string::npos ? std::string::npos : it->second.find('\'', quote + 1);
    return web::percent_decode(second == std::string::npos ? it->second : it->second.substr(second + 1));
  }
  if (const auto it = dparams.find("filename"); it != dparams.end()) return it->second;
  auto [type, tparams] = parse_parameters(find_header(headers, "Content-Type"));
  if (const auto it = tparams.find("name"); it != tparams.end()) return it->second;
  return {};
}

json::Object make_part(std::string_view text, const std::string& part_id, const std::string& message_id) {
  auto [headers, body] = split_message(text);
  std::string content_type = find_header(headers, "Content-Type");
  auto [type, params] = parse_parameters(content_type.empty() ? "text/plain" : content_type);
  json::Array header_list;
  for (const auto& h : headers) header_list.push_back(json::Object{{"name", h.name}, {"value", h.value}});
  json::Object part{{"partId", part_id}, {"mimeType", type}, {"filename", part_filename(headers)},
                    {"headers", header_list}};
  if (type.rfind("multipart/", 0) == 0 && params.contains("boundary")) {
    json::Array parts;
    (void)for_each_part(body, params["boundary"], part_id, [&](std::string_view child, const std::string& child_id) {
      parts.push_back(make_part(child, child_id, message_id));
      return false;
    });
    part["body"] = json::Object{{"size", 0}};
    part["parts"] = std::move(parts);
    return part;
  }
  std::string bytes;
  try {
    bytes = decode_transfer(headers, body);
  } catch (const std::exception&) {
    bytes = body;
  }
  if (!part.at("filename").as_string().empty()) {
    part["body"] = json::Object{{"attachmentId", "att-" + message_id + "-" + (part_id.empty() ? "0" : part_id)},
                                {"size", bytes.size()}};
  } else {
    part["body"] = json::Object{{"size", bytes.size()}, {"data", host::crypto::base64url_encode(bytes, true)}};
  }
  return part;
}

std::string normalise(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    out.push_back(raw[i]);
  }
  return out;
}

// The first text part's decoded text, or empty.
std::string first_text(const json::Object& part) {
  if (const auto* parts = part.if_contains("parts")) {
    for (const auto& p : parts->as_array()) {
      if (auto t = first_text(p.as_object()); !t.empty()) return t;
    }
    return {};
  }
  if (part.at("mimeType").as_string().starts_with("text/") && part.at("body").as_object().contains("data")) {
    return FakeGmail::data_of(part);
  }
  return {};
}

// Attachment bytes by attachment id, found by walking the parsed message.
std::optional<std::string> attachment_bytes(std::string_view text, const std::string& attachment_id,
                                            const std::string& part_id, const std::string& message_id) {
  auto [headers, body] = split_message(text);
  std::string content_type = find_header(headers, "Content-Type");
  auto [type, params] = parse_parameters(content_type.empty() ? "text/plain" : content_type);
  if (type.rfind("multipart/", 0) == 0 && params.contains("boundary")) {
    std::optional<std::string> found;
    (void)for_each_part(body, params["boundary"], part_id, [&](std::string_view child, const std::string& child_id) {
      found = attachment_bytes(child, attachment_id, child_id, message_id);
      return found.has_value();
    });
    return found;
  }
  if ("att-" + message_id + "-" + (part_id.empty() ? "0" : part_id) != attachment_id) return std::nullopt;
  return decode_transfer(headers, body);
}

// ---- replies ----------------------------------------------------------------

Reply invalid(const std::string& message) { return FakeGoogle::api_error(400, message, "invalidArgument"); }

std::optional<std::string> unknown_param(const RecordedRequest& r, const std::set<std::string>& allowed) {
  return FakeGoogle::unknown_param(r, allowed);
}

Reply invalid_param(const std::string& name) { return FakeGoogle::unknown_param_error(name); }

std::optional<std::string> unknown_member(const json::Object& body, const std::set<std::string>& allowed) {
  return FakeGoogle::unknown_member(body, allowed);
}

Reply invalid_member(const std::string& name) { return FakeGoogle::unknown_member_error(name); }

// A body Gmail refuses, with the message it answers.
struct FieldError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Google reads a body field under its JSON name ("labelListVisibility") or its
// original name ("label_list_visibility"); a mix of the two ("label_listVisibility")
// is neither and stays unknown.
std::string json_name(std::string_view key) {
  if (key.find('_') == std::string_view::npos ||
      std::any_of(key.begin(), key.end(), [](unsigned char c) { return std::isupper(c); })) {
    return std::string(key);
  }
  std::string out;
  bool upper = false;
  for (const char c : key) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

json::Value with_json_names(const json::Value& value);

// Every key under its JSON name, so the checks below see one spelling; one field
// given under both names is refused as Google refuses it.
json::Object with_json_names(const json::Object& body) {
  json::Object out;
  for (const auto& entry : body) {
    const std::string name = json_name(entry.key());
    if (out.contains(name)) {
      throw FieldError("Invalid JSON payload received. Duplicate field \"" + std::string(entry.key()) + "\".");
    }
    out[name] = with_json_names(entry.value());
  }
  return out;
}

json::Value with_json_names(const json::Value& value) {
  if (value.is_object()) return with_json_names(value.as_object());
  if (!value.is_array()) return value;
  json::Array out;
  for (const auto& item : value.as_array()) out.push_back(with_json_names(item));
  return out;
}

std::vector<std::string> all_values(const RecordedRequest& r, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.query) {
    if (k == name) out.push_back(v);
  }
  return out;
}

// A list member that may be absent or null: its texts, or none for a wrong kind.
std::optional<std::vector<std::string>> text_list(const json::Object& body, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = body.if_contains(key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return std::nullopt;
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return std::nullopt;
    out.emplace_back(item.as_string());
  }
  return out;
}

}  // namespace

// ---- state ------------------------------------------------------------------

struct FakeGmail::State {
  struct Message {
    std::string id;
    std::string thread_id;
    std::vector<std::string> labels;
    std::string raw;  // normalised to LF line ends
    std::int64_t internal_date = 0;
  };
  struct Mailbox {
    std::map<std::string, Message> messages;
    std::vector<std::string> order;  // message ids, oldest first
    std::map<std::string, json::Object> labels;  // user labels by id
    std::vector<std::string> label_order;
    std::map<std::string, std::string> drafts;  // draft id -> message id
    std::vector<std::string> draft_order;
    std::vector<std::string> sent;  // bytes of sent messages
    std::optional<json::Array> send_as;
    json::Object vacation{{"enableAutoReply", false}};
  };

  mutable std::mutex mutex;
  std::map<std::string, Mailbox> mailboxes;
  std::chrono::milliseconds delay{0};
  std::int64_t clock = 1'700'000'000'000;
  int next_id = 1;

  std::string new_id(const char* prefix) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s%012x", prefix, next_id++);
    return buffer;
  }

  Mailbox& box(const std::string& email) { return mailboxes[email]; }

  std::string add(Mailbox& m, Message message) {
    if (message.id.empty()) message.id = new_id("18c");
    if (message.thread_id.empty()) message.thread_id = message.id;
    if (message.internal_date == 0) message.internal_date = clock += 1000;
    message.raw = normalise(message.raw);
    const std::string id = message.id;
    m.order.push_back(id);
    m.messages[id] = std::move(message);
    return id;
  }

  bool label_exists(const Mailbox& m, const std::string& id) const {
    return kSystemLabels.contains(id) || m.labels.contains(id);
  }

  std::string label_name(const Mailbox& m, const std::string& id) const {
    if (const auto it = m.labels.find(id); it != m.labels.end()) return std::string(it->second.at("name").as_string());
    return id;
  }

  static json::Array ids(const std::vector<std::string>& list) {
    json::Array out;
    for (const auto& s : list) out.emplace_back(s);
    return out;
  }

  json::Object resource(const Message& m, std::string_view format, const std::vector<std::string>& headers) const {
    const json::Object payload = payload_of(m.raw, m.id);
    std::string snippet = first_text(payload);
    std::string plain;
    bool in_tag = false;
    for (const char c : snippet) {
      if (c == '<') in_tag = true;
      if (!in_tag) plain.push_back(c == '\n' ? ' ' : c);
      if (c == '>') in_tag = false;
    }
    json::Object out{{"id", m.id}, {"threadId", m.thread_id}, {"labelIds", ids(m.labels)},
                     {"snippet", trim(plain).substr(0, 100)}, {"historyId", "1"},
                     {"internalDate", std::to_string(m.internal_date)}};
    if (format == "minimal") {
      out["sizeEstimate"] = m.raw.size();
      return out;
    }
    if (format == "raw") {
      out["sizeEstimate"] = m.raw.size();
      out["raw"] = host::crypto::base64url_encode(m.raw, true);
      return out;
    }
    if (format == "metadata") {
      json::Array kept;
      for (const auto& h : payload.at("headers").as_array()) {
        const std::string name(h.at("name").as_string());
        if (headers.empty() || std::any_of(headers.begin(), headers.end(),
                                           [&](const std::string& want) { return lower(want) == lower(name); })) {
          kept.push_back(h);
        }
      }
      out["payload"] = json::Object{{"partId", ""}, {"mimeType", payload.at("mimeType")},
                                    {"filename", ""}, {"headers", kept}, {"body", json::Object{{"size", 0}}}};
    } else {
      out["payload"] = payload;
    }
    out["sizeEstimate"] = m.raw.size();
    return out;
  }

  json::Object label_resource(const Mailbox& m, const std::string& id, bool counts) const {
    json::Object out;
    if (const auto it = m.labels.find(id); it != m.labels.end()) {
      out = it->second;
    } else {
      out = json::Object{{"id", id}, {"name", id}, {"type", "system"}};
      if (id == "INBOX" || id == "SENT" || id == "DRAFT" || id == "SPAM" || id == "TRASH" || id == "STARRED" ||
          id == "IMPORTANT") {
        out["messageListVisibility"] = "hide";
        out["labelListVisibility"] = "labelShow";
      }
    }
    if (!counts) return out;
    std::int64_t total = 0;
    std::int64_t unread = 0;
    std::set<std::string> threads;
    std::set<std::string> unread_threads;
    for (const auto& [mid, message] : m.messages) {
      if (std::find(message.labels.begin(), message.labels.end(), id) == message.labels.end()) continue;
      const bool is_unread = std::find(message.labels.begin(), message.labels.end(), "UNREAD") != message.labels.end();
      ++total;
      threads.insert(message.thread_id);
      if (is_unread) {
        ++unread;
        unread_threads.insert(message.thread_id);
      }
    }
    out["messagesTotal"] = total;
    out["messagesUnread"] = unread;
    out["threadsTotal"] = threads.size();
    out["threadsUnread"] = unread_threads.size();
    return out;
  }

  bool matches_term(const Mailbox& box, const Message& m, const json::Object& payload, const std::string& term) const {
    const auto has = [&](const std::string& label) {
      return std::find(m.labels.begin(), m.labels.end(), label) != m.labels.end();
    };
    const auto colon = term.find(':');
    const std::string op = colon == std::string::npos ? "" : lower(term.substr(0, colon));
    const std::string arg = colon == std::string::npos ? term : term.substr(colon + 1);
    if (op == "is") {
      if (lower(arg) == "unread") return has("UNREAD");
      if (lower(arg) == "read") return !has("UNREAD");
      if (lower(arg) == "starred") return has("STARRED");
      return false;
    }
    if (op == "in") return has(lower(arg) == "drafts" ? "DRAFT" : [&] {
      std::string upper = arg;
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
      return upper;
    }());
    if (op == "label") {
      return std::any_of(m.labels.begin(), m.labels.end(), [&](const std::string& id) {
        return lower(id) == lower(arg) || lower(label_name(box, id)) == lower(arg);
      });
    }
    if (op == "from" || op == "to" || op == "subject") return contains_ci(header_of(payload, op), arg);
    return contains_ci(header_of(payload, "subject"), term) || contains_ci(first_text(payload), term);
  }

  bool matches(const Mailbox& box, const Message& m, const std::vector<std::string>& label_ids,
               const std::vector<std::string>& terms, bool include_spam_trash) const {
    for (const auto& label : label_ids) {
      if (std::find(m.labels.begin(), m.labels.end(), label) == m.labels.end()) return false;
    }
    if (!include_spam_trash && std::any_of(m.labels.begin(), m.labels.end(),
                                           [](const std::string& l) { return l == "SPAM" || l == "TRASH"; })) {
      return false;
    }
    if (terms.empty()) return true;
    const json::Object payload = payload_of(m.raw, m.id);
    return std::all_of(terms.begin(), terms.end(), [&](const auto& t) { return matches_term(box, m, payload, t); });
  }
};

namespace {

std::vector<std::string> split_terms(const std::string& q) {
  std::vector<std::string> terms;
  std::string current;
  for (const char c : q) {
    if (c == ' ' || c == '\t') {
      if (!current.empty()) terms.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) terms.push_back(current);
  return terms;
}

struct Page {
  std::size_t offset = 0;
  std::size_t size = 100;
};

// maxResults (1..500, default 100) and pageToken ("p-<offset>"); none with the refusal.
std::variant<Page, Reply> read_page(const RecordedRequest& r) {
  Page page;
  try {
    if (const auto m = r.query_param("maxResults")) {
      const long value = std::stol(*m);
      if (value < 0) return invalid("Invalid maxResults");
      page.size = value == 0 ? 100 : std::min<long>(value, 500);
    }
    if (const auto t = r.query_param("pageToken")) {
      if (t->rfind("p-", 0) != 0) return invalid("Invalid pageToken");
      page.offset = std::stoul(t->substr(2));
    }
  } catch (const std::exception&) {
    return invalid("Invalid value");
  }
  return page;
}

std::optional<bool> flag(const RecordedRequest& r, std::string_view name) {
  const auto v = r.query_param(name);
  if (!v) return false;
  if (*v == "true") return true;
  if (*v == "false") return false;
  return std::nullopt;
}

}  // namespace

// ---- routes -----------------------------------------------------------------

FakeGmail::FakeGmail(FakeGoogle& google) : state_(std::make_shared<State>()) {
  auto s = state_;
  FakeServer& server = google.server();

  // Token, scope and mailbox checks, the delay, and Google's answer to a
  // malformed JSON body; the handler gets the mailbox owner's address.
  using Inner = std::function<Reply(const RecordedRequest&, const std::string&)>;
  const auto guarded = [s, &google](Inner handler) {
    const Handler checked = google.guarded([handler](const RecordedRequest& r, const FakeGoogleToken& holder) -> Reply {
      if (!holder.scopes.empty() &&
          std::none_of(holder.scopes.begin(), holder.scopes.end(), [](const std::string& scope) {
            return scope == "https://mail.google.com/" || scope.starts_with("https://www.googleapis.com/auth/gmail.");
          })) {
        return FakeGoogle::api_error(403, "Request had insufficient authentication scopes.", "insufficientPermissions");
      }
      const std::string user = r.matches.size() > 1 ? r.matches[1] : "me";
      if (user != "me" && user != holder.email) {
        return FakeGoogle::api_error(403, "Delegation denied for " + holder.email, "forbidden");
      }
      try {
        return handler(r, holder.email);
      } catch (const json::ParseError&) {
        return invalid("Invalid JSON payload received.");
      } catch (const FieldError& e) {
        return invalid(e.what());
      } catch (const std::invalid_argument&) {
        return invalid("Invalid JSON payload received.");
      }
    });
    return [s, checked](const RecordedRequest& r) -> Reply {
      std::chrono::milliseconds delay;
      {
        std::lock_guard lock(s->mutex);
        delay = s->delay;
      }
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      return checked(r);
    };
  };
  const auto route = [&server, guarded](const char* method, const std::string& suffix, Inner handler) {
    server.on_regex(method, std::string(kBase) + suffix, guarded(std::move(handler)));
  };
  const auto body_of = [](const RecordedRequest& r) -> json::Object {
    if (r.body.empty()) return {};
    const json::Value v = json::parse(r.body);
    if (!v.is_object()) throw std::invalid_argument("body");
    return with_json_names(v.as_object());
  };

  route("GET", "/profile", [s](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    std::set<std::string> threads;
    for (const auto& [id, m] : box.messages) threads.insert(m.thread_id);
    return Reply::json(json::Object{{"emailAddress", email},
                                    {"messagesTotal", box.messages.size()},
                                    {"threadsTotal", threads.size()},
                                    {"historyId", "1"}});
  });

  route("GET", "/settings/sendAs", [s](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    if (box.send_as) return Reply::json(json::Object{{"sendAs", *box.send_as}});
    return Reply::json(json::Object{
        {"sendAs", json::Array{json::Object{{"sendAsEmail", email}, {"displayName", ""}, {"replyToAddress", ""},
                                            {"signature", ""}, {"isPrimary", true}, {"isDefault", true}}}}});
  });

  route("GET", "/settings/vacation", [s](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
    std::lock_guard lock(s->mutex);
    return Reply::json(s->box(email).vacation);
  });

  route("PUT", "/settings/vacation", [s, body_of](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
    const json::Object body = body_of(r);
    static const std::set<std::string> kFields{"enableAutoReply",       "responseSubject",  "responseBodyPlainText",
                                               "responseBodyHtml",      "restrictToContacts", "restrictToDomain",
                                               "startTime",             "endTime"};
    if (auto bad = unknown_member(body, kFields)) return invalid_member(*bad);
    json::Object stored;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    for (const auto& entry : body) {
      const std::string key(entry.key());
      const json::Value& v = entry.value();
      if (v.is_null()) continue;
      if (key == "enableAutoReply" || key.starts_with("restrictTo")) {
        if (!v.is_bool()) return invalid("Invalid value at '" + key + "' (TYPE_BOOL)");
        stored[key] = v;
      } else if (key == "startTime" || key == "endTime") {
        std::int64_t ms = 0;
        if (v.is_int64()) {
          ms = v.as_int64();
        } else if (v.is_string()) {
          try {
            ms = std::stoll(std::string(v.as_string()));
          } catch (const std::exception&) {
            return invalid("Invalid value at '" + key + "' (TYPE_INT64)");
          }
        } else {
          return invalid("Invalid value at '" + key + "' (TYPE_INT64)");
        }
        (key == "startTime" ? start : end) = ms;
        stored[key] = std::to_string(ms);  // Gmail writes int64 as text
      } else {
        if (!v.is_string()) return invalid("Invalid value at '" + key + "' (TYPE_STRING)");
        stored[key] = v;
      }
    }
    if (start && end && *start >= *end) return invalid("Invalid vacation settings: startTime must precede endTime.");
    if (!stored.contains("enableAutoReply")) stored["enableAutoReply"] = false;
    std::lock_guard lock(s->mutex);
    s->box(email).vacation = stored;
    return Reply::json(stored);
  });

  // ---- messages ----

  route("GET", "/messages", [s](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kListParams)) return invalid_param(*bad);
    auto page = read_page(r);
    if (auto* refusal = std::get_if<Reply>(&page)) return *refusal;
    const auto include = flag(r, "includeSpamTrash");
    if (!include) return invalid("Invalid value for includeSpamTrash");
    const auto terms = split_terms(r.query_param("q").value_or(""));
    const auto label_ids = all_values(r, "labelIds");
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    std::vector<const State::Message*> hits;
    for (auto it = box.order.rbegin(); it != box.order.rend(); ++it) {
      const auto& m = box.messages.at(*it);
      if (s->matches(box, m, label_ids, terms, *include)) hits.push_back(&m);
    }
    const auto& p = std::get<Page>(page);
    json::Object answer;
    json::Array list;
    for (std::size_t i = p.offset; i < hits.size() && list.size() < p.size; ++i) {
      list.push_back(json::Object{{"id", hits[i]->id}, {"threadId", hits[i]->thread_id}});
    }
    if (!list.empty()) answer["messages"] = std::move(list);
    if (p.offset + p.size < hits.size()) answer["nextPageToken"] = "p-" + std::to_string(p.offset + p.size);
    answer["resultSizeEstimate"] = hits.size();
    return Reply::json(answer);
  });

  const auto send = [s](const std::string& email, const json::Object& message, std::optional<std::string> thread_id,
                        std::vector<std::string> labels) -> std::variant<State::Message, Reply> {
    const auto* raw = message.if_contains("raw");
    if (raw == nullptr || !raw->is_string()) return invalid("Invalid value at 'message.raw': a message needs 'raw'.");
    std::string bytes;
    try {
      bytes = host::crypto::base64url_decode(raw->as_string());
    } catch (const std::exception&) {
      return invalid("Invalid value at 'message.raw' (TYPE_BYTES), Base64 decoding failed");
    }
    State::Message m;
    m.raw = normalise(bytes);
    m.labels = std::move(labels);
    if (thread_id && !thread_id->empty()) {
      std::lock_guard lock(s->mutex);
      auto& box = s->box(email);
      const bool known = std::any_of(box.messages.begin(), box.messages.end(),
                                     [&](const auto& entry) { return entry.second.thread_id == *thread_id; });
      if (!known) return FakeGoogle::not_found();
      m.thread_id = *thread_id;
    }
    return m;
  };
  const auto has_recipient = [](const std::string& raw) {
    auto [headers, body] = split_message(raw);
    return !trim(find_header(headers, "To")).empty() || !trim(find_header(headers, "Cc")).empty() ||
           !trim(find_header(headers, "Bcc")).empty();
  };

  route("POST", "/messages/send",
        [s, body_of, send, has_recipient](const RecordedRequest& r, const std::string& email) -> Reply {
          if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
          const json::Object body = body_of(r);
          if (auto bad = unknown_member(body, kMessageFields)) return invalid_member(*bad);
          std::optional<std::string> thread;
          if (const auto* t = body.if_contains("threadId"); t != nullptr && t->is_string()) thread = std::string(t->as_string());
          auto made = send(email, body, thread, {"SENT"});
          if (auto* refusal = std::get_if<Reply>(&made)) return *refusal;
          auto& m = std::get<State::Message>(made);
          if (!has_recipient(m.raw)) return invalid("Recipient address required");
          std::lock_guard lock(s->mutex);
          auto& box = s->box(email);
          box.sent.push_back(m.raw);
          const std::string id = s->add(box, std::move(m));
          const auto& stored = box.messages.at(id);
          return Reply::json(json::Object{{"id", id}, {"threadId", stored.thread_id}, {"labelIds", State::ids(stored.labels)}});
        });

  route("GET", "/messages/([^/]+)", [s](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kGetParams)) return invalid_param(*bad);
    const std::string format = r.query_param("format").value_or("full");
    if (!kMessageFormats.contains(format)) return invalid("Invalid value at 'format' (" + format + ")");
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    const auto it = box.messages.find(r.matches[2]);
    if (it == box.messages.end()) return FakeGoogle::not_found();
    return Reply::json(s->resource(it->second, format, all_values(r, "metadataHeaders")));
  });

  // add/remove labels on one message; the refusal for an unknown label.
  const auto relabel = [s](State::Mailbox& box, State::Message& m, const std::vector<std::string>& add,
                           const std::vector<std::string>& remove) -> std::optional<Reply> {
    for (const auto& id : add) {
      if (!s->label_exists(box, id)) return invalid("Invalid label: " + id);
    }
    for (const auto& id : remove) {
      if (!s->label_exists(box, id)) return invalid("Invalid label: " + id);
    }
    for (const auto& id : add) {
      if (std::find(m.labels.begin(), m.labels.end(), id) == m.labels.end()) m.labels.push_back(id);
    }
    for (const auto& id : remove) std::erase(m.labels, id);
    return std::nullopt;
  };
  const auto short_form = [](const State::Message& m) {
    return json::Object{{"id", m.id}, {"threadId", m.thread_id}, {"labelIds", State::ids(m.labels)}};
  };

  route("POST", "/messages/([^/]+)/modify",
        [s, body_of, relabel, short_form](const RecordedRequest& r, const std::string& email) -> Reply {
          if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
          const json::Object body = body_of(r);
          if (auto bad = unknown_member(body, {"addLabelIds", "removeLabelIds"})) return invalid_member(*bad);
          const auto add = text_list(body, "addLabelIds");
          const auto remove = text_list(body, "removeLabelIds");
          if (!add || !remove) return invalid("Invalid value at 'addLabelIds'/'removeLabelIds'");
          std::lock_guard lock(s->mutex);
          auto& box = s->box(email);
          const auto it = box.messages.find(r.matches[2]);
          if (it == box.messages.end()) return FakeGoogle::not_found();
          if (auto refusal = relabel(box, it->second, *add, *remove)) return *refusal;
          return Reply::json(short_form(it->second));
        });

  route("POST", "/messages/([^/]+)/trash", [s, relabel, short_form](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    const auto it = box.messages.find(r.matches[2]);
    if (it == box.messages.end()) return FakeGoogle::not_found();
    (void)relabel(box, it->second, {"TRASH"}, {"INBOX"});
    return Reply::json(short_form(it->second));
  });

  route("POST", "/messages/([^/]+)/untrash",
        [s, relabel, short_form](const RecordedRequest& r, const std::string& email) -> Reply {
          if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
          std::lock_guard lock(s->mutex);
          auto& box = s->box(email);
          const auto it = box.messages.find(r.matches[2]);
          if (it == box.messages.end()) return FakeGoogle::not_found();
          (void)relabel(box, it->second, {}, {"TRASH"});
          return Reply::json(short_form(it->second));
        });

  route("DELETE", "/messages/([^/]+)", [s](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    if (box.messages.erase(r.matches[2]) == 0) return FakeGoogle::not_found();
    std::erase(box.order, r.matches[2]);
    return Reply{204, {}, "", ""};
  });

  route("GET", "/messages/([^/]+)/attachments/([^/]+)", [s](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    const auto it = box.messages.find(r.matches[2]);
    if (it == box.messages.end()) return FakeGoogle::not_found();
    const auto bytes = attachment_bytes(it->second.raw, r.matches[3], "", it->second.id);
    if (!bytes) return invalid("Invalid attachment token");
    return Reply::json(json::Object{{"size", bytes->size()}, {"data", host::crypto::base64url_encode(*bytes, true)}});
  });

  // ---- drafts ----

  const auto draft_resource = [s](const State::Mailbox& box, const std::string& draft_id,
                                  std::string_view format) -> json::Object {
    const auto& m = box.messages.at(box.drafts.at(draft_id));
    json::Object message = format == "minimal" || format == "full" || format == "raw" || format == "metadata"
                               ? s->resource(m, format, {})
                               : json::Object{};
    return json::Object{{"id", draft_id}, {"message", std::move(message)}};
  };

  route("GET", "/drafts", [s](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kDraftListParams)) return invalid_param(*bad);
    auto page = read_page(r);
    if (auto* refusal = std::get_if<Reply>(&page)) return *refusal;
    const auto include = flag(r, "includeSpamTrash");
    if (!include) return invalid("Invalid value for includeSpamTrash");
    const auto terms = split_terms(r.query_param("q").value_or(""));
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    std::vector<std::string> hits;
    for (auto it = box.draft_order.rbegin(); it != box.draft_order.rend(); ++it) {
      const auto& m = box.messages.at(box.drafts.at(*it));
      if (s->matches(box, m, {}, terms, *include)) hits.push_back(*it);
    }
    const auto& p = std::get<Page>(page);
    json::Object answer;
    json::Array list;
    for (std::size_t i = p.offset; i < hits.size() && list.size() < p.size; ++i) {
      const auto& m = box.messages.at(box.drafts.at(hits[i]));
      list.push_back(json::Object{{"id", hits[i]}, {"message", json::Object{{"id", m.id}, {"threadId", m.thread_id}}}});
    }
    if (!list.empty()) answer["drafts"] = std::move(list);
    if (p.offset + p.size < hits.size()) answer["nextPageToken"] = "p-" + std::to_string(p.offset + p.size);
    answer["resultSizeEstimate"] = hits.size();
    return Reply::json(answer);
  });

  const auto read_draft_body = [body_of](const RecordedRequest& r) -> std::variant<json::Object, Reply> {
    const json::Object body = body_of(r);
    if (auto bad = unknown_member(body, {"id", "message"})) return invalid_member(*bad);
    const auto* message = body.if_contains("message");
    if (message == nullptr || !message->is_object()) return invalid("Missing draft message");
    if (auto bad = unknown_member(message->as_object(), kMessageFields)) {
      return invalid_member("message." + *bad);
    }
    return message->as_object();
  };

  route("POST", "/drafts", [s, send, read_draft_body, draft_resource](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
    auto message = read_draft_body(r);
    if (auto* refusal = std::get_if<Reply>(&message)) return *refusal;
    const auto& fields = std::get<json::Object>(message);
    std::optional<std::string> thread;
    if (const auto* t = fields.if_contains("threadId"); t != nullptr && t->is_string()) thread = std::string(t->as_string());
    auto made = send(email, fields, thread, {"DRAFT"});
    if (auto* refusal = std::get_if<Reply>(&made)) return *refusal;
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    const std::string message_id = s->add(box, std::move(std::get<State::Message>(made)));
    const std::string draft_id = s->new_id("r-");
    box.drafts[draft_id] = message_id;
    box.draft_order.push_back(draft_id);
    return Reply::json(draft_resource(box, draft_id, "minimal"));
  });

  route("GET", "/drafts/([^/]+)", [s, draft_resource](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kDraftGetParams)) return invalid_param(*bad);
    const std::string format = r.query_param("format").value_or("full");
    if (!kMessageFormats.contains(format)) return invalid("Invalid value at 'format' (" + format + ")");
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    if (!box.drafts.contains(r.matches[2])) return FakeGoogle::not_found();
    return Reply::json(draft_resource(box, r.matches[2], format));
  });

  route("PUT", "/drafts/([^/]+)",
        [s, send, read_draft_body, draft_resource](const RecordedRequest& r, const std::string& email) -> Reply {
          if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
          auto message = read_draft_body(r);
          if (auto* refusal = std::get_if<Reply>(&message)) return *refusal;
          {
            std::lock_guard lock(s->mutex);
            if (!s->box(email).drafts.contains(r.matches[2])) return FakeGoogle::not_found();
          }
          auto made = send(email, std::get<json::Object>(message), std::nullopt, {"DRAFT"});
          if (auto* refusal = std::get_if<Reply>(&made)) return *refusal;
          std::lock_guard lock(s->mutex);
          auto& box = s->box(email);
          const auto it = box.drafts.find(r.matches[2]);
          if (it == box.drafts.end()) return FakeGoogle::not_found();
          // An update replaces the draft's message with a new one, as Gmail does.
          box.messages.erase(it->second);
          std::erase(box.order, it->second);
          it->second = s->add(box, std::move(std::get<State::Message>(made)));
          return Reply::json(draft_resource(box, r.matches[2], "minimal"));
        });

  route("POST", "/drafts/send",
        [s, body_of, has_recipient, short_form](const RecordedRequest& r, const std::string& email) -> Reply {
          if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
          const json::Object body = body_of(r);
          if (auto bad = unknown_member(body, {"id", "message"})) return invalid_member(*bad);
          const auto* id = body.if_contains("id");
          if (id == nullptr || !id->is_string()) return invalid("Missing draft id");
          std::lock_guard lock(s->mutex);
          auto& box = s->box(email);
          const auto it = box.drafts.find(std::string(id->as_string()));
          if (it == box.drafts.end()) return FakeGoogle::not_found();
          auto& m = box.messages.at(it->second);
          if (!has_recipient(m.raw)) return invalid("Recipient address required");
          std::erase(m.labels, "DRAFT");
          m.labels.push_back("SENT");
          box.sent.push_back(m.raw);
          std::erase(box.draft_order, it->first);
          const json::Object answer = short_form(m);
          box.drafts.erase(it);
          return Reply::json(answer);
        });

  route("DELETE", "/drafts/([^/]+)", [s](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    const auto it = box.drafts.find(r.matches[2]);
    if (it == box.drafts.end()) return FakeGoogle::not_found();
    box.messages.erase(it->second);
    std::erase(box.order, it->second);
    std::erase(box.draft_order, it->first);
    box.drafts.erase(it);
    return Reply{204, {}, "", ""};
  });

  // ---- threads ----

  route("GET", "/threads", [s](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kListParams)) return invalid_param(*bad);
    auto page = read_page(r);
    if (auto* refusal = std::get_if<Reply>(&page)) return *refusal;
    const auto include = flag(r, "includeSpamTrash");
    if (!include) return invalid("Invalid value for includeSpamTrash");
    const auto terms = split_terms(r.query_param("q").value_or(""));
    const auto label_ids = all_values(r, "labelIds");
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    std::vector<std::string> hits;
    for (auto it = box.order.rbegin(); it != box.order.rend(); ++it) {
      const auto& m = box.messages.at(*it);
      if (std::find(hits.begin(), hits.end(), m.thread_id) != hits.end()) continue;
      if (s->matches(box, m, label_ids, terms, *include)) hits.push_back(m.thread_id);
    }
    const auto& p = std::get<Page>(page);
    json::Object answer;
    json::Array list;
    for (std::size_t i = p.offset; i < hits.size() && list.size() < p.size; ++i) {
      list.push_back(json::Object{{"id", hits[i]}, {"snippet", ""}, {"historyId", "1"}});
    }
    if (!list.empty()) answer["threads"] = std::move(list);
    if (p.offset + p.size < hits.size()) answer["nextPageToken"] = "p-" + std::to_string(p.offset + p.size);
    answer["resultSizeEstimate"] = hits.size();
    return Reply::json(answer);
  });

  const auto thread_messages = [](State::Mailbox& box, const std::string& thread_id) {
    std::vector<State::Message*> out;
    for (const auto& id : box.order) {
      auto& m = box.messages.at(id);
      if (m.thread_id == thread_id) out.push_back(&m);
    }
    return out;
  };

  route("GET", "/threads/([^/]+)", [s, thread_messages](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kGetParams)) return invalid_param(*bad);
    const std::string format = r.query_param("format").value_or("full");
    if (!kThreadFormats.contains(format)) return invalid("Invalid value at 'format' (" + format + ")");
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    const auto messages = thread_messages(box, r.matches[2]);
    if (messages.empty()) return FakeGoogle::not_found();
    json::Array list;
    for (const auto* m : messages) list.push_back(s->resource(*m, format, all_values(r, "metadataHeaders")));
    return Reply::json(json::Object{{"id", r.matches[2]}, {"historyId", "1"}, {"messages", std::move(list)}});
  });

  const auto thread_change = [s, thread_messages, relabel, short_form](
                                 const std::string& email, const std::string& thread_id,
                                 const std::vector<std::string>& add, const std::vector<std::string>& remove) -> Reply {
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    const auto messages = thread_messages(box, thread_id);
    if (messages.empty()) return FakeGoogle::not_found();
    json::Array list;
    for (auto* m : messages) {
      if (auto refusal = relabel(box, *m, add, remove)) return *refusal;
      list.push_back(short_form(*m));
    }
    return Reply::json(json::Object{{"id", thread_id}, {"messages", std::move(list)}});
  };

  route("POST", "/threads/([^/]+)/modify", [body_of, thread_change](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
    const json::Object body = body_of(r);
    if (auto bad = unknown_member(body, {"addLabelIds", "removeLabelIds"})) return invalid_member(*bad);
    const auto add = text_list(body, "addLabelIds");
    const auto remove = text_list(body, "removeLabelIds");
    if (!add || !remove) return invalid("Invalid value at 'addLabelIds'/'removeLabelIds'");
    return thread_change(email, r.matches[2], *add, *remove);
  });

  route("POST", "/threads/([^/]+)/trash", [thread_change](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
    return thread_change(email, r.matches[2], {"TRASH"}, {"INBOX"});
  });

  // ---- labels ----

  route("GET", "/labels", [s](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    json::Array list;
    for (const auto& id : kSystemLabels) list.push_back(s->label_resource(box, id, false));
    for (const auto& id : box.label_order) list.push_back(s->label_resource(box, id, false));
    return Reply::json(json::Object{{"labels", std::move(list)}});
  });

  route("GET", "/labels/([^/]+)", [s](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    if (!s->label_exists(box, r.matches[2])) return FakeGoogle::not_found();
    return Reply::json(s->label_resource(box, r.matches[2], true));
  });

  // The label after applying `body` onto `base`; a refusal for what Gmail refuses.
  const auto apply_label = [s](const State::Mailbox& box, const std::string& self_id, json::Object base,
                               const json::Object& body) -> std::variant<json::Object, Reply> {
    static const std::set<std::string> kFields{"id", "name", "messageListVisibility", "labelListVisibility", "type",
                                               "color", "messagesTotal", "messagesUnread", "threadsTotal",
                                               "threadsUnread"};
    if (auto bad = unknown_member(body, kFields)) return invalid_member(*bad);
    for (const auto& entry : body) {
      const std::string key(entry.key());
      const json::Value& v = entry.value();
      if (v.is_null() || key == "id" || key.starts_with("messages") || key.starts_with("threads")) continue;
      if (key == "color") {
        if (!v.is_object()) return invalid("Invalid value at 'label.color'");
        if (auto bad = unknown_member(v.as_object(), {"backgroundColor", "textColor"})) return invalid_member("color." + *bad);
        json::Object color;
        for (const auto& c : v.as_object()) {
          if (c.value().is_null()) continue;
          const auto& palette = FakeGmail::color_palette();
          if (!c.value().is_string() ||
              std::find(palette.begin(), palette.end(), std::string(c.value().as_string())) == palette.end()) {
            return invalid("Label color " + json::dump(c.value()) + " is not on the allowed color palette");
          }
          color[c.key()] = c.value();
        }
        base["color"] = std::move(color);
        continue;
      }
      if (!v.is_string()) return invalid("Invalid value at 'label." + key + "'");
      const std::string text(v.as_string());
      if (key == "labelListVisibility" && text != "labelShow" && text != "labelShowIfUnread" && text != "labelHide") {
        return invalid("Invalid value at 'label.label_list_visibility' (" + text + ")");
      }
      if (key == "messageListVisibility" && text != "show" && text != "hide") {
        return invalid("Invalid value at 'label.message_list_visibility' (" + text + ")");
      }
      if (key == "type" && text != "user") return invalid("Invalid label type: " + text);
      base[key] = v;
    }
    const auto* name = base.if_contains("name");
    if (name == nullptr || !name->is_string() || trim(name->as_string()).empty()) return invalid("Invalid label name");
    const std::string wanted = lower(name->as_string());
    if (std::any_of(kSystemLabels.begin(), kSystemLabels.end(), [&](const std::string& id) { return lower(id) == wanted; })) {
      return FakeGoogle::api_error(409, "Label name exists or conflicts", "alreadyExists");
    }
    for (const auto& [id, label] : box.labels) {
      if (id != self_id && lower(label.at("name").as_string()) == wanted) {
        return FakeGoogle::api_error(409, "Label name exists or conflicts", "alreadyExists");
      }
    }
    (void)s;
    return base;
  };

  route("POST", "/labels", [s, body_of, apply_label](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
    const json::Object body = body_of(r);
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    const std::string id = "Label_" + std::to_string(s->next_id++);
    auto made = apply_label(box, id, json::Object{{"id", id}}, body);
    if (auto* refusal = std::get_if<Reply>(&made)) return *refusal;
    json::Object label = std::move(std::get<json::Object>(made));
    label["type"] = "user";
    box.labels[id] = label;
    box.label_order.push_back(id);
    return Reply::json(label);
  });

  const auto change_label = [s, body_of, apply_label](const RecordedRequest& r, const std::string& email,
                                                      bool replace) -> Reply {
    if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
    const json::Object body = body_of(r);
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    const std::string id = r.matches[2];
    if (kSystemLabels.contains(id)) return invalid("Invalid update request");
    const auto it = box.labels.find(id);
    if (it == box.labels.end()) return FakeGoogle::not_found();
    // PUT replaces the label: what the body leaves out goes back to Gmail's defaults.
    json::Object base = replace ? json::Object{{"id", id}} : it->second;
    auto made = apply_label(box, id, std::move(base), body);
    if (auto* refusal = std::get_if<Reply>(&made)) return *refusal;
    json::Object label = std::move(std::get<json::Object>(made));
    label["type"] = "user";
    it->second = label;
    return Reply::json(label);
  };
  route("PUT", "/labels/([^/]+)", [change_label](const RecordedRequest& r, const std::string& email) {
    return change_label(r, email, true);
  });
  route("PATCH", "/labels/([^/]+)", [change_label](const RecordedRequest& r, const std::string& email) {
    return change_label(r, email, false);
  });

  route("DELETE", "/labels/([^/]+)", [s](const RecordedRequest& r, const std::string& email) -> Reply {
    if (auto bad = unknown_param(r, kNoParams)) return invalid_param(*bad);
    std::lock_guard lock(s->mutex);
    auto& box = s->box(email);
    const std::string id = r.matches[2];
    if (kSystemLabels.contains(id)) return invalid("Invalid delete request");
    if (box.labels.erase(id) == 0) return FakeGoogle::not_found();
    std::erase(box.label_order, id);
    for (auto& [mid, m] : box.messages) std::erase(m.labels, id);
    return Reply{204, {}, "", ""};
  });
}

FakeGmail::~FakeGmail() = default;

const std::vector<std::string>& FakeGmail::color_palette() {
  static const std::vector<std::string> kPalette{
      "#000000", "#434343", "#666666", "#999999", "#cccccc", "#efefef", "#f3f3f3", "#ffffff", "#fb4c2f", "#ffad47",
      "#fad165", "#16a766", "#43d692", "#4a86e8", "#a479e2", "#f691b3", "#f6c5be", "#ffe6c7", "#fef1d1", "#b9e4d0",
      "#c6f3de", "#c9daf8", "#e4d7f5", "#fcdee8", "#efa093", "#ffd6a2", "#fce8b3", "#89d3b2", "#a0eac9", "#a4c2f4",
      "#d0bcf1", "#fbc8d9", "#e66550", "#ffbc6b", "#fcda83", "#44b984", "#68dfa9", "#6d9eeb", "#b694e8", "#f7a7c0",
      "#cc3a21", "#eaa041", "#f2c960", "#149e60", "#3dc789", "#3c78d8", "#8e63ce", "#e07798", "#ac2b16", "#cf8933",
      "#d5ae49", "#0b804b", "#2a9c68", "#285bac", "#653e9b", "#b65775", "#822111", "#a46a21", "#aa8831", "#076239",
      "#1a764d", "#1c4587", "#41236d", "#83334c", "#464646", "#e7e7e7", "#0d3472", "#b6cff5", "#0d3b44", "#98d7e4",
      "#3d188e", "#e3d7ff", "#711a36", "#fbd3e0", "#8a1c0a", "#f2b2a8", "#7a2e0b", "#ffc8af", "#7a4706", "#ffdeb5",
      "#594c05", "#fbe983", "#684e07", "#fdedc1", "#0b4f30", "#b3efd3", "#04502e", "#a2dcc1", "#c2c2c2", "#4986e7",
      "#2da2bb", "#b99aff", "#994a64", "#f691b2", "#ff7537", "#ffad46", "#662e37", "#ebdbde", "#cca6ac", "#094228",
      "#42d692", "#16a765"};
  return kPalette;
}

std::string FakeGmail::add_message(const std::string& email, FakeGmailMessage message) {
  std::lock_guard lock(state_->mutex);
  return state_->add(state_->box(email), State::Message{std::move(message.id), std::move(message.thread_id),
                                                        std::move(message.label_ids), std::move(message.raw),
                                                        message.internal_date});
}

std::string FakeGmail::add_label(const std::string& email, json::Object label) {
  std::lock_guard lock(state_->mutex);
  auto& box = state_->box(email);
  const std::string id = "Label_" + std::to_string(state_->next_id++);
  label["id"] = id;
  label["type"] = "user";
  box.labels[id] = std::move(label);
  box.label_order.push_back(id);
  return id;
}

std::string FakeGmail::add_draft(const std::string& email, const std::string& raw) {
  std::lock_guard lock(state_->mutex);
  auto& box = state_->box(email);
  const std::string message_id = state_->add(box, State::Message{"", "", {"DRAFT"}, raw, 0});
  const std::string draft_id = state_->new_id("r-");
  box.drafts[draft_id] = message_id;
  box.draft_order.push_back(draft_id);
  return draft_id;
}

void FakeGmail::set_send_as(const std::string& email, json::Array aliases) {
  std::lock_guard lock(state_->mutex);
  state_->box(email).send_as = std::move(aliases);
}

void FakeGmail::set_vacation(const std::string& email, json::Object settings) {
  std::lock_guard lock(state_->mutex);
  state_->box(email).vacation = std::move(settings);
}

std::optional<json::Object> FakeGmail::message(const std::string& email, const std::string& id,
                                               std::string_view format) const {
  std::lock_guard lock(state_->mutex);
  auto& box = state_->box(email);
  const auto it = box.messages.find(id);
  if (it == box.messages.end()) return std::nullopt;
  return state_->resource(it->second, format, {});
}

std::optional<std::string> FakeGmail::raw_message(const std::string& email, const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  auto& box = state_->box(email);
  const auto it = box.messages.find(id);
  if (it == box.messages.end()) return std::nullopt;
  return it->second.raw;
}

std::vector<std::string> FakeGmail::sent_messages(const std::string& email) const {
  std::lock_guard lock(state_->mutex);
  return state_->box(email).sent;
}

std::optional<json::Object> FakeGmail::label(const std::string& email, const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  auto& box = state_->box(email);
  if (!state_->label_exists(box, id)) return std::nullopt;
  return state_->label_resource(box, id, true);
}

json::Array FakeGmail::labels(const std::string& email) const {
  std::lock_guard lock(state_->mutex);
  auto& box = state_->box(email);
  json::Array list;
  for (const auto& id : kSystemLabels) list.push_back(state_->label_resource(box, id, false));
  for (const auto& id : box.label_order) list.push_back(state_->label_resource(box, id, false));
  return list;
}

std::vector<std::string> FakeGmail::draft_ids(const std::string& email) const {
  std::lock_guard lock(state_->mutex);
  return state_->box(email).draft_order;
}

std::optional<std::string> FakeGmail::draft_raw(const std::string& email, const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  auto& box = state_->box(email);
  const auto it = box.drafts.find(id);
  if (it == box.drafts.end()) return std::nullopt;
  return box.messages.at(it->second).raw;
}

json::Object FakeGmail::vacation(const std::string& email) const {
  std::lock_guard lock(state_->mutex);
  return state_->box(email).vacation;
}

void FakeGmail::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->delay = delay;
}

json::Object FakeGmail::payload_of(std::string_view raw, std::string_view message_id) {
  return make_part(normalise(raw), "", std::string(message_id));
}

std::string FakeGmail::header_of(const json::Object& part, std::string_view name) {
  const auto* headers = part.if_contains("headers");
  if (headers == nullptr || !headers->is_array()) return {};
  for (const auto& h : headers->as_array()) {
    if (lower(h.at("name").as_string()) == lower(name)) return std::string(h.at("value").as_string());
  }
  return {};
}

std::string FakeGmail::data_of(const json::Object& part) {
  const auto* body = part.if_contains("body");
  if (body == nullptr || !body->is_object()) return {};
  const auto* data = body->as_object().if_contains("data");
  if (data == nullptr || !data->is_string()) return {};
  return host::crypto::base64url_decode(data->as_string());
}

}  // namespace vesk::fakes
