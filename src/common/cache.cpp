#include "common/cache.hpp"

#include "json/utf8.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vesk::common {
namespace {

// Earlier versions spelled non-finite doubles NaN, Infinity and -Infinity,
// which the strict parser refuses, and such values may still be cached (or
// written by a worker not yet updated). They are read by parsing a copy in which each stands
// as null, then putting the numbers back at those nulls: the nulls of the
// parsed value, walked in document order, are the null tokens of the text.
struct NonFinite {
  std::size_t null_index;  // among all null tokens of the rewritten text
  double value;
};

bool starts_with(std::string_view text, std::size_t at, std::string_view token) {
  return text.substr(at, token.size()) == token;
}

std::optional<std::string> rewrite_non_finite(std::string_view text, std::vector<NonFinite>& found,
                                              std::size_t& null_tokens) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    struct Token {
      std::string_view text;
      double value;
    };
    static constexpr Token kTokens[] = {{"-Infinity", -kInf}, {"Infinity", kInf}, {"NaN", std::numeric_limits<double>::quiet_NaN()}};
    bool replaced = false;
    for (const Token& token : kTokens) {
      if (starts_with(text, i, token.text)) {
        found.push_back({null_tokens++, token.value});
        out += "null";
        i += token.text.size();
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    if (starts_with(text, i, "null")) {
      ++null_tokens;
      out += "null";
      i += 4;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  if (found.empty()) return std::nullopt;
  return out;
}

void restore(json::Value& value, const std::vector<NonFinite>& found, std::size_t& next_found,
             std::size_t& null_seen) {
  switch (value.kind()) {
    case boost::json::kind::null:
      if (next_found < found.size() && found[next_found].null_index == null_seen) {
        value = found[next_found++].value;
      }
      ++null_seen;
      break;
    case boost::json::kind::array:
      for (auto& item : value.get_array()) restore(item, found, next_found, null_seen);
      break;
    case boost::json::kind::object:
      for (auto& entry : value.get_object()) restore(entry.value(), found, next_found, null_seen);
      break;
    default:
      break;
  }
}

std::optional<json::Value> read_json(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::ParseError&) {
  }
  std::vector<NonFinite> found;
  std::size_t null_tokens = 0;
  const auto rewritten = rewrite_non_finite(text, found, null_tokens);
  if (!rewritten) return std::nullopt;
  json::Value value;
  try {
    value = json::parse(*rewritten);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
  std::size_t next_found = 0;
  std::size_t null_seen = 0;
  restore(value, found, next_found, null_seen);
  // A repeated object key drops a member, and with it the link between
  // nulls and tokens: such text is not read as JSON at all.
  if (null_seen != null_tokens || next_found != found.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string serialize_cache_data(const json::Value& data) {
  if (data.is_string()) {
    const std::string_view text = data.get_string();
    if (!json::utf8::is_valid(text)) throw std::invalid_argument("Cache value text is not valid UTF-8");
    if (!read_json(text)) return std::string(text);
  }
  return json::dump_python(data);
}

json::Value deserialize_cache_data(std::string_view data) {
  if (!json::utf8::is_valid(data)) throw std::invalid_argument("Cache value is not valid UTF-8");
  if (auto value = read_json(data)) return std::move(*value);
  return json::String(data);
}

}  // namespace vesk::common
