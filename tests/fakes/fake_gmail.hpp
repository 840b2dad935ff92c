#pragma once
// Gmail API v1 on the loopback fake Google, for the mailbox of whoever holds
// the request's token (user id "me" or that address): the profile, send-as
// aliases, messages (list, get in every format, send, modify, trash,
// untrash, delete, attachments), drafts (list, get, create, update, send,
// delete), threads (list, get, modify, trash), labels (list, get, create,
// update, patch, delete) and the vacation responder (get, update).
//
// Like Gmail it refuses a missing or dead token (401), another user's
// mailbox (403), a token whose scopes hold no Gmail scope (403; a token made
// without scopes passes), query parameters the method does not define (400),
// body members the resource does not have (400), ids it does not know (404),
// a "raw" that is not base64 or a message without any recipient (400), labels
// it does not know (400) and label colours off Gmail's palette (400).
// Unknown parameters and members get Google's "Invalid JSON payload received.
// Unknown name" answer.
//
// Messages are kept as their RFC 822 bytes; "payload" is made by parsing
// them (multipart nesting, base64 and quoted-printable bodies, file names of
// Content-Disposition and Content-Type, RFC 2231 names), so a test reads
// what our MIME building produced through payload_of or sent_messages.
//
// The "q" subset of messages.list, threads.list and drafts.list: blank-
// separated terms, all of which must hold: "is:unread|read|starred",
// "in:inbox|sent|trash|spam|drafts", "label:<name or id>",
// "from:|to:|subject:<text>" (case-insensitive substring of that header), and
// bare words (case-insensitive substring of the subject or a text part).

#include "fakes/fake_google.hpp"
#include "json/json.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fakes {

struct FakeGmailMessage {
  std::string id;         // made up when empty
  std::string thread_id;  // a new thread when empty
  std::vector<std::string> label_ids{"INBOX", "UNREAD"};
  std::string raw;                // the RFC 822 message
  std::int64_t internal_date = 0;  // epoch ms; the order of arrival when 0
};

class FakeGmail {
 public:
  // Gmail's label colour palette.
  [[nodiscard]] static const std::vector<std::string>& color_palette();

  // Registers the Gmail routes on `google`'s server; `google` must outlive this.
  explicit FakeGmail(FakeGoogle& google);
  ~FakeGmail();
  FakeGmail(const FakeGmail&) = delete;
  FakeGmail& operator=(const FakeGmail&) = delete;

  // Mailboxes exist from their first use, with Gmail's system labels.
  // Adds a message; answers its id.
  std::string add_message(const std::string& email, FakeGmailMessage message);
  // Adds a user label ({"name", visibilities, "color"}); answers its id.
  std::string add_label(const std::string& email, json::Object label);
  // Adds a draft holding `raw`; answers the draft id.
  std::string add_draft(const std::string& email, const std::string& raw);
  // The aliases settings.sendAs.list answers (default: the address itself,
  // default alias, no signature).
  void set_send_as(const std::string& email, json::Array aliases);
  void set_vacation(const std::string& email, json::Object settings);

  // The message as messages.get answers it ("full", "metadata", "minimal" or
  // "raw"); none when unknown.
  [[nodiscard]] std::optional<json::Object> message(const std::string& email, const std::string& id,
                                                    std::string_view format = "full") const;
  // The RFC 822 bytes of a message; none when unknown.
  [[nodiscard]] std::optional<std::string> raw_message(const std::string& email, const std::string& id) const;
  // The bytes of every message sent (messages.send and drafts.send), in order.
  [[nodiscard]] std::vector<std::string> sent_messages(const std::string& email) const;
  // The label as labels.get answers it (with counts); none when unknown.
  [[nodiscard]] std::optional<json::Object> label(const std::string& email, const std::string& id) const;
  // Every label as labels.list answers them.
  [[nodiscard]] json::Array labels(const std::string& email) const;
  // Ids of the drafts, oldest first, and the bytes of one draft's message.
  [[nodiscard]] std::vector<std::string> draft_ids(const std::string& email) const;
  [[nodiscard]] std::optional<std::string> draft_raw(const std::string& email, const std::string& id) const;
  [[nodiscard]] json::Object vacation(const std::string& email) const;

  // Every Gmail answer waits this long first (slow-Gmail benchmarks).
  void set_delay(std::chrono::milliseconds delay);

  // The Gmail "payload" of an RFC 822 message: {"partId", "mimeType",
  // "filename", "headers": [{"name", "value"}], "body": {"size", "data"
  // (base64url) or "attachmentId"}, "parts"}. Header values are unfolded,
  // not decoded; bodies are decoded from their transfer encoding.
  [[nodiscard]] static json::Object payload_of(std::string_view raw, std::string_view message_id = "m");
  // The value of the first header `name` (any letter case) of a payload
  // or part; empty when absent.
  [[nodiscard]] static std::string header_of(const json::Object& part, std::string_view name);
  // The bytes of a part's inline "data".
  [[nodiscard]] static std::string data_of(const json::Object& part);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vesk::fakes
