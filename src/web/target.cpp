#include "web/target.hpp"

namespace vesk::web {
namespace {

// The path of an absolute-form target that names none.
constexpr std::string_view kRootPath = "/";

// Where the path and the query of a target lie: within it, but for kRootPath.
struct TargetParts {
  std::string_view path;
  std::string_view query;
};

TargetParts target_parts(std::string_view target) {
  if (const auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  // Absolute form: only the path and query matter to routing.
  if (const auto scheme_end = target.starts_with("/") ? std::string_view::npos : target.find("://");
      scheme_end != std::string_view::npos) {
    const auto path_start = target.find_first_of("/?", scheme_end + 3);
    if (path_start == std::string_view::npos) return {kRootPath, {}};
    target = target.substr(path_start);
    if (target.starts_with("?")) return {kRootPath, target.substr(1)};
  }
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {target, {}};
  return {target.substr(0, question), target.substr(question + 1)};
}

}  // namespace

RequestTarget split_target(std::string_view target) {
  const auto [path, query] = target_parts(target);
  return {std::string(path), std::string(query)};
}

void split_owned_target(std::string& target, std::string& query) {
  const auto [path, query_part] = target_parts(target);
  query.assign(query_part);
  if (path.data() == kRootPath.data()) {
    target.assign(kRootPath);
    return;
  }
  const auto offset = static_cast<std::size_t>(path.data() - target.data());
  const std::size_t length = path.size();
  target.resize(offset + length);
  if (offset != 0) target.erase(0, offset);
}

namespace {

// Plain ASCII without escapes (nearly every path) decodes to itself. Every
// byte is looked at, without a branch per byte: the compiler does it a
// vector at a time.
bool decodes_to_itself(std::string_view raw_path) {
  unsigned char high = 0;
  unsigned char percent = 0;
  for (const char c : raw_path) {
    high |= static_cast<unsigned char>(c);
    percent |= static_cast<unsigned char>(c == '%');
  }
  return high < 0x80 && percent == 0;
}

// decode_path for a path that does not decode to itself.
std::string decode_escapes(std::string_view raw_path) {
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

}  // namespace

std::string decode_owned_path(std::string raw_path) {
  if (decodes_to_itself(raw_path)) return raw_path;
  return decode_escapes(raw_path);
}

std::string decode_path(std::string_view raw_path) {
  if (decodes_to_itself(raw_path)) return std::string(raw_path);
  return decode_escapes(raw_path);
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
