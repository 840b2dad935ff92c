#include "web/target.hpp"

#include "json/utf8.hpp"

namespace vesk::web {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

RequestTarget split_target(std::string_view target) {
  if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  // Absolute form: only the path and query matter to routing.
  if (const auto scheme_end = target.find("://"); scheme_end != std::string_view::npos && !target.starts_with("/")) {
    const auto path_start = target.find_first_of("/?", scheme_end + 3);
    target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
    if (target.starts_with("?")) return {"/", std::string(target.substr(1))};
  }
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {std::string(target), {}};
  return {std::string(target.substr(0, question)), std::string(target.substr(question + 1))};
}

std::string decode_path(std::string_view raw_path) {
  std::string out;
  out.reserve(raw_path.size());
  while (true) {
    std::size_t at = 0;
    while ((at = raw_path.find('%', at)) != std::string_view::npos && at + 2 < raw_path.size() &&
           !(raw_path[at + 1] == '2' && (raw_path[at + 2] == 'f' || raw_path[at + 2] == 'F'))) {
      ++at;
    }
    if (at == std::string_view::npos || at + 2 >= raw_path.size()) break;
    out += percent_decode(raw_path.substr(0, at));
    out.append(raw_path.substr(at, 3));
    raw_path.remove_prefix(at + 3);
  }
  out += percent_decode(raw_path);
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  bool plain_ascii = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
    if (static_cast<unsigned char>(out.back()) >= 0x80) plain_ascii = false;
  }
  if (plain_ascii || json::utf8::is_valid(out)) return out;
  return json::utf8::to_valid(out);
}

Params parse_query(std::string_view query) {
  Params params;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      params.add(percent_decode(pair, true), {});
    } else {
      params.add(percent_decode(pair.substr(0, eq), true), percent_decode(pair.substr(eq + 1), true));
    }
  }
  return params;
}

std::string encode_form(const Params& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += utils::form_encode_component(name);
    out.push_back('=');
    out += utils::form_encode_component(value);
  }
  return out;
}

}  // namespace vesk::web
