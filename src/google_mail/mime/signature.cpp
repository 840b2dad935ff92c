#include "google_mail/mime/signature.hpp"

#include <algorithm>
#include <cctype>

namespace vesk::google_mail::mime {
namespace {

std::size_t find_ignoring_case(std::string_view text, std::string_view needle) {
  const auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}

std::string insert_before(std::string_view body, std::size_t at, std::string_view signature) {
  std::string out(body.substr(0, at));
  out += "<br><br>";
  out += signature;
  out += body.substr(at);
  return out;
}

}  // namespace

std::string choose_signature(const json::Value& send_as_answer, std::string_view user_email) {
  const auto* answer = send_as_answer.if_object();
  if (answer == nullptr) return {};
  const auto* aliases = answer->if_contains("sendAs");
  if (aliases == nullptr || !aliases->is_array()) return {};
  for (const auto& alias : aliases->as_array()) {
    const auto* fields = alias.if_object();
    if (fields == nullptr) continue;
    const auto* is_default = fields->if_contains("isDefault");
    const auto* email = fields->if_contains("sendAsEmail");
    const bool decides = (is_default != nullptr && is_default->is_bool() && is_default->as_bool()) ||
                         (email != nullptr && email->is_string() && email->as_string() == user_email);
    if (!decides) continue;
    const auto* signature = fields->if_contains("signature");
    if (signature == nullptr || !signature->is_string()) return {};
    return std::string(signature->as_string());
  }
  return {};
}

std::string insert_signature(std::string_view body, std::string_view signature) {
  if (signature.empty()) return std::string(body);
  if (const auto at = find_ignoring_case(body, "</body>"); at != std::string_view::npos) {
    return insert_before(body, at, signature);
  }
  if (const auto at = find_ignoring_case(body, "</html>"); at != std::string_view::npos) {
    return insert_before(body, at, signature);
  }
  std::string out(body);
  if (find_ignoring_case(body, "<html") != std::string_view::npos ||
      find_ignoring_case(body, "<body") != std::string_view::npos) {
    out += "<br><br>";
  } else {
    out += "\n\n";
  }
  out += signature;
  return out;
}

}  // namespace vesk::google_mail::mime
