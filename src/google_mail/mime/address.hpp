#pragma once
// Recipient and sender addresses of outgoing mail. An address is either a
// bare address ("a@b.example") or a display name with the address in angle
// brackets ("Ann Lee <a@b.example>", "\"Lee, Ann\" <a@b.example>"); the
// address part must pass the system's one e-mail rule (utils::EMAIL_REGEX).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::google_mail::mime {

struct Mailbox {
  std::string display_name;  // empty for a bare address; unquoted, UTF-8
  std::string address;       // the addr-spec, checked against the e-mail rule
};

// `text` trimmed of surrounding white space and read as one mailbox; none
// when it is not one (two addresses, a bad address, stray brackets or quotes,
// a line break).
[[nodiscard]] std::optional<Mailbox> parse_mailbox(std::string_view text);

// The mailbox as header text: the bare address, or the display name (plain,
// quoted when it holds specials, RFC 2047 words when it holds non-ASCII) and
// the address in angle brackets. Always ASCII without line breaks.
[[nodiscard]] std::string format_mailbox(const Mailbox& mailbox);

// The header value of a recipient list: every address parsed and formatted,
// joined by ", ". An absent or empty list gives empty text. One entry that is
// no address refuses the whole list: MessageInputError (400) naming `field`
// (the request field, e.g. "mail_cc") and the entry, so nothing is sent to
// fewer people than asked while reporting success.
[[nodiscard]] std::string convert_email_to_str(const std::optional<std::vector<std::string>>& mail_to,
                                               std::string_view field = "mail_to");

// A sender value: a mailbox formatted as above when `text` is one, else the
// text as an unstructured value (Gmail takes "me" for the account itself).
// Line breaks are refused naming `field`.
[[nodiscard]] std::string format_sender(std::string_view field, std::string_view text);

}  // namespace vesk::google_mail::mime
