#include "utils/email.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace vesk::utils {
namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};

// Compiled once; PCRE2 allows sharing compiled code between threads. "$" must
// not accept a trailing line feed, so it only matches at the very end.
const pcre2_code& email_pattern() {
  static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(EMAIL_REGEX.data()), EMAIL_REGEX.size(),
                                         PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
    if (compiled == nullptr) throw std::logic_error("e-mail pattern does not compile");
    pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when unavailable
    return std::unique_ptr<pcre2_code, CodeDeleter>(compiled);
  }();
  return *code;
}

}  // namespace

std::string fill_html_template(std::string_view content) {
  constexpr std::string_view placeholder = "{content}";
  const auto at = HTML_TEMPLATE.find(placeholder);
  std::string out;
  out.reserve(HTML_TEMPLATE.size() + content.size());
  out.append(HTML_TEMPLATE.substr(0, at));
  out.append(content);
  out.append(HTML_TEMPLATE.substr(at + placeholder.size()));
  return out;
}

bool is_valid_email_format(std::string_view email) {
  const pcre2_code& code = email_pattern();
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(&code, nullptr));
  if (!data) throw std::bad_alloc();
  const int rc = pcre2_match(&code, reinterpret_cast<PCRE2_SPTR>(email.data()), email.size(), 0, 0, data.get(),
                             nullptr);
  return rc >= 0;
}

bool is_valid_emails(std::span<const std::string> emails) {
  if (emails.empty()) return false;
  for (const auto& email : emails) {
    if (!is_valid_email_format(email)) return false;
  }
  return true;
}

}  // namespace vesk::utils
