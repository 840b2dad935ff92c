#pragma once
// Outgoing mail as one Internet message (RFC 5322 header, MIME body), the
// form the Gmail API takes as "raw":
//
//   const std::string to = convert_email_to_str(request.mail_to, "mail_to");  // 400 on a bad address
//   const std::string bytes = set_email_message({.mail_to = to, .mail_from = "me",
//                                                .mail_subject = request.mail_subject,
//                                                .mail_body = body, .mail_attachments = files});
//   json::Object params{{"raw", encode_raw(bytes)}};
//
// Shapes. Without attachments: one text/html part, charset "utf-8", header
// fields Content-Type, Content-Transfer-Encoding, MIME-Version, To, From,
// Subject, Cc, Bcc[, In-Reply-To][, References]; the transfer encoding is 7bit
// for ASCII lines of at most 78 octets, 8bit for such lines with other
// UTF-8, else the shorter of quoted-printable and base64. With attachments:
// multipart/mixed (Content-Type, MIME-Version, then the same address and
// threading fields) holding the HTML part (us-ascii/7bit when it is ASCII
// with lines RFC 5322 allows, else utf-8/base64) and one base64 part per file
// (Content-Type guessed from the name, MIME-Version, Content-Transfer-Encoding,
// Content-Disposition "attachment; filename=...").
//
// The body is HTML_TEMPLATE around `mail_body`, unescaped. Lines end in a
// single line feed. Every header value is safe: a line break is refused with
// MessageInputError (400) naming the request field, other text beyond ASCII
// is RFC 2047-encoded, attachment names beyond ASCII are RFC 2231-encoded.

#include "record/input_file.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::google_mail::mime {

struct EmailMessage {
  // Header text of the recipient lists as convert_email_to_str makes it.
  std::string mail_to;
  std::string mail_cc;
  std::string mail_bcc;
  // The sender: an address (with or without a display name) or "me".
  std::optional<std::string> mail_from;
  std::optional<std::string> mail_subject;
  // Plain text or HTML; sent as HTML either way.
  std::optional<std::string> mail_body;
  // Files in the order given; each must have a name (it may be empty). Their
  // whole content is read, whatever the stream's position.
  std::vector<record::InputFile> mail_attachments;
  // Written only when not empty.
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
};

// The message's bytes. Throws MessageInputError for a header value with a
// line break or an attachment without a name.
[[nodiscard]] std::string set_email_message(const EmailMessage& message);

// `bytes` as the API's "raw": base64url (RFC 4648 section 5) with "=" padding.
[[nodiscard]] std::string encode_raw(std::string_view bytes);

}  // namespace vesk::google_mail::mime
