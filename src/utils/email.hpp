#pragma once
// Well-formedness of e-mail addresses and the wrapper of an outgoing
// message's HTML part, shared by the plugins that send mail.

#include <span>
#include <string>
#include <string_view>

namespace vesk::utils {

// The one rule for an address: ASCII local part of letters, digits and
// "_.+-", one "@", dot-separated labels of letters, digits and "-", and a last
// label of two or more letters. Matched against the whole text, case-sensitive
// (both cases are listed).
inline constexpr std::string_view EMAIL_REGEX = R"(^[a-zA-Z0-9_.+-]+@[a-zA-Z0-9-]+(\.[a-zA-Z0-9-]+)*\.[a-zA-Z]{2,}$)";

// The HTML part of a message: the body between two line feeds.
inline constexpr std::string_view HTML_TEMPLATE = "\n{content}\n";

// HTML_TEMPLATE with `content` in place of "{content}".
[[nodiscard]] std::string fill_html_template(std::string_view content);

// True when the whole of `email` matches EMAIL_REGEX; nothing is trimmed.
[[nodiscard]] bool is_valid_email_format(std::string_view email);

// True when there is at least one address and every one is well formed.
[[nodiscard]] bool is_valid_emails(std::span<const std::string> emails);

}  // namespace vesk::utils
