#include "google_mail/mime/address.hpp"

#include "google_mail/mime/errors.hpp"
#include "google_mail/mime/header_encoding.hpp"
#include "utils/email.hpp"

namespace vesk::google_mail::mime {
namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// RFC 5322 atext plus blanks and "." (common in names, e.g. "Ann B. Lee").
bool is_phrase_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;  // UTF-8 names; written as encoded words
  if (u < 0x20 || u == 0x7F) return u == '\t';
  constexpr std::string_view kSpecials = "()<>[]:;@\\,\"";
  return kSpecials.find(c) == std::string_view::npos;
}

bool needs_quoting(std::string_view name) {
  constexpr std::string_view kAtextExtra = "!#$%&'*+-/=?^_`{|}~";
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                       kAtextExtra.find(c) != std::string_view::npos;
    if (!plain) return true;
  }
  return false;
}

// The display name of `"..."` with its escapes undone; none when the quotes
// do not close at the end.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    char c = quoted[i];
    if (c == '"') return std::nullopt;
    if (c == '\\') {
      if (i + 2 >= quoted.size()) return std::nullopt;
      c = quoted[++i];
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<Mailbox> parse_mailbox(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.back() != '>') {
    if (!utils::is_valid_email_format(trimmed)) return std::nullopt;
    return Mailbox{"", std::string(trimmed)};
  }
  const auto open = trimmed.rfind('<');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view address = trimmed.substr(open + 1, trimmed.size() - open - 2);
  if (!utils::is_valid_email_format(address)) return std::nullopt;
  const std::string_view name = trim(trimmed.substr(0, open));
  if (name.empty()) return Mailbox{"", std::string(address)};
  if (name.front() == '"') {
    auto unquoted = unquote(name);
    if (!unquoted) return std::nullopt;
    return Mailbox{std::move(*unquoted), std::string(address)};
  }
  for (const char c : name) {
    if (!is_phrase_char(c)) return std::nullopt;
  }
  return Mailbox{std::string(name), std::string(address)};
}

std::string format_mailbox(const Mailbox& mailbox) {
  if (mailbox.display_name.empty()) return mailbox.address;
  std::string out;
  // Readers decode text that looks like an encoded word, even in quotes, so
  // such a name is encoded too.
  if (!is_plain_header_text(mailbox.display_name) || mailbox.display_name.find("=?") != std::string::npos) {
    out = encode_words(mailbox.display_name);
  } else if (needs_quoting(mailbox.display_name)) {
    out.push_back('"');
    for (const char c : mailbox.display_name) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  } else {
    out = mailbox.display_name;
  }
  out += " <";
  out += mailbox.address;
  out += '>';
  return out;
}

std::string convert_email_to_str(const std::optional<std::vector<std::string>>& mail_to, std::string_view field) {
  if (!mail_to) return {};
  std::string out;
  for (const auto& entry : *mail_to) {
    const auto mailbox = parse_mailbox(entry);
    if (!mailbox) {
      throw MessageInputError("Invalid email address in " + std::string(field) + ": \"" + entry + "\".");
    }
    if (!out.empty()) out += ", ";
    out += format_mailbox(*mailbox);
  }
  return out;
}

std::string format_sender(std::string_view field, std::string_view text) {
  refuse_line_breaks(field, text);
  if (const auto mailbox = parse_mailbox(text)) return format_mailbox(*mailbox);
  return encode_unstructured(field, text);
}

}  // namespace vesk::google_mail::mime
