#include "http/url.hpp"

namespace vesk::http {
namespace {

bool unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void encode_into(std::string& out, std::string_view text, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

std::string join_pairs(const Params& params, bool space_as_plus) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    encode_into(out, name, space_as_plus);
    out.push_back('=');
    encode_into(out, value, space_as_plus);
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  encode_into(out, text, false);
  return out;
}

std::string path_segment(std::string_view text) {
  if (text != "." && text != "..") return percent_encode(text);
  std::string encoded;
  for (std::size_t i = 0; i < text.size(); ++i) encoded += "%2E";
  return encoded;
}

std::string form_encode(const Params& fields) { return join_pairs(fields, true); }

std::string append_query(std::string_view url, const Params& params) {
  if (params.empty()) return std::string(url);
  const auto hash = url.find('#');
  const std::string_view head = url.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : url.substr(hash);
  std::string out(head);
  const auto question = head.find('?');
  if (question == std::string_view::npos) {
    out.push_back('?');
  } else if (question + 1 != head.size() && head.back() != '&') {
    out.push_back('&');
  }
  out += join_pairs(params, false);
  out += fragment;
  return out;
}

}  // namespace vesk::http
