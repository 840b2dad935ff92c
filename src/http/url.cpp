#include "http/url.hpp"

#include "utils/percent_encoding.hpp"

namespace vesk::http {
namespace {

void encode_into(std::string& out, std::string_view text, bool space_as_plus) {
  out += space_as_plus ? utils::form_encode_component(text) : utils::percent_encode(text);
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
