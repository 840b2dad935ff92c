#pragma once
// Test helpers: JSON from text, and a text form that keeps key order (boost's == ignores
// it) and writes numbers plainly, so expectations can pin order as well as content.

#include "json/json.hpp"

#include <charconv>
#include <string>
#include <string_view>

namespace vesk::record::testing {

inline json::Value J(std::string_view text) { return json::parse(text); }

inline std::string ordered(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return v.get_bool() ? "true" : "false";
    case boost::json::kind::int64: return std::to_string(v.get_int64());
    case boost::json::kind::uint64: return std::to_string(v.get_uint64());
    case boost::json::kind::double_: {
      char buffer[32];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v.get_double());
      std::string text(buffer, end);
      if (text.find_first_of(".e") == std::string::npos) text += ".0";
      return text;
    }
    case boost::json::kind::string: {
      std::string out = "\"";
      for (char c : v.get_string()) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
          out += "\\n";
          continue;
        }
        out += c;
      }
      return out + "\"";
    }
    case boost::json::kind::array: {
      std::string out = "[";
      for (const auto& item : v.get_array()) {
        if (out.size() > 1) out += ",";
        out += ordered(item);
      }
      return out + "]";
    }
    case boost::json::kind::object: {
      std::string out = "{";
      for (const auto& item : v.get_object()) {
        if (out.size() > 1) out += ",";
        out += ordered(json::Value(item.key())) + ":" + ordered(item.value());
      }
      return out + "}";
    }
  }
  return {};
}

// The ordered text of JSON written by hand (whitespace-free, order as written).
inline std::string ordered(const char* text) { return ordered(json::parse(text)); }

}  // namespace vesk::record::testing
