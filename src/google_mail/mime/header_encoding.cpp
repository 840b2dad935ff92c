#include "google_mail/mime/header_encoding.hpp"

#include "google_mail/mime/errors.hpp"
#include "host/crypto/base64.hpp"
#include "json/utf8.hpp"

#include <cstddef>
#include <vector>

namespace vesk::google_mail::mime {
namespace {

constexpr std::size_t kMaxLine = 78;
// "=?utf-8?b?" + base64 + "?=" stays within RFC 2047's 75 characters when a
// word carries at most 45 bytes (60 base64 characters).
constexpr std::string_view kWordPrefix = "=?utf-8?b?";
constexpr std::string_view kWordSuffix = "?=";
constexpr std::size_t kWordBytes = 45;
// A run without blanks longer than this cannot be folded below RFC 5322's
// 998-character line limit, so such text is written as encoded words.
constexpr std::size_t kLongestPlainRun = 900;
// Plain file names up to this length are written as one quoted parameter;
// longer ones are cut into RFC 2231 sections that fold onto short lines.
constexpr std::size_t kLongestQuotedName = 200;
constexpr std::size_t kSectionLength = 60;

bool has_long_run(std::string_view value) {
  std::size_t run = 0;
  for (const char c : value) {
    run = (c == ' ' || c == '\t') ? 0 : run + 1;
    if (run > kLongestPlainRun) return true;
  }
  return false;
}

// Length of the character starting `text` (1 for a byte that starts none).
std::size_t char_length(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text.front());
  if (lead < 0x80) return 1;
  const json::utf8::Decoded d = json::utf8::decode(text);
  return d.valid ? d.length : 1;
}

bool is_attr_char(unsigned char c) {
  // RFC 2231 attribute-char: printable ASCII but specials, blank, "*", "'", "%".
  if (c <= 0x20 || c >= 0x7F) return false;
  constexpr std::string_view kExcluded = "*'%()<>@,;:\\\"/[]?=";
  return kExcluded.find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

void refuse_line_breaks(std::string_view field, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    throw MessageInputError(std::string(field) + " must not contain line breaks.");
  }
}

bool is_plain_header_text(std::string_view value) noexcept {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c >= 0x7F)) return false;
  }
  return true;
}

std::string encode_words(std::string_view value) {
  std::string out;
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t end = pos;
    while (end < value.size()) {
      const std::size_t length = char_length(value.substr(end));
      // A character never straddles two words; one longer than a word's share
      // cannot occur (UTF-8 characters have at most 4 bytes).
      if (end + length - pos > kWordBytes) break;
      end += length;
    }
    if (!out.empty()) out.push_back(' ');
    out += kWordPrefix;
    out += host::crypto::base64_encode(value.substr(pos, end - pos));
    out += kWordSuffix;
    pos = end;
  }
  return out;
}

std::string encode_unstructured(std::string_view field, std::string_view value) {
  refuse_line_breaks(field, value);
  // Plain text that looks like an encoded word would be decoded by readers.
  if (is_plain_header_text(value) && value.find("=?") == std::string_view::npos && !has_long_run(value)) {
    return std::string(value);
  }
  return encode_words(value);
}

std::string fold_header(std::string_view name, std::string_view value) {
  std::string out(name);
  out += ": ";
  std::size_t line_length = out.size();
  bool first = true;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t space = value.find(' ', pos);
    const std::string_view word = value.substr(pos, space == std::string_view::npos ? value.npos : space - pos);
    if (first) {
      out += word;
      line_length += word.size();
      first = false;
    } else if (!word.empty() && line_length + 1 + word.size() > kMaxLine && line_length > name.size() + 2) {
      // Never before an empty word: a continuation line of blanks alone is
      // not allowed.
      // The blank stays as the continuation line's leading white space, so
      // unfolding gives the value back unchanged.
      out += "\n ";
      out += word;
      line_length = 1 + word.size();
    } else {
      out.push_back(' ');
      out += word;
      line_length += 1 + word.size();
    }
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  out.push_back('\n');
  return out;
}

std::string filename_parameter(std::string_view field, std::string_view filename) {
  refuse_line_breaks(field, filename);
  if (is_plain_header_text(filename) && filename.find('\t') == std::string_view::npos &&
      filename.size() <= kLongestQuotedName) {
    std::string out = "filename=\"";
    for (const char c : filename) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
    return out;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Encoded pieces, one per byte, so a section never cuts a %XX triplet.
  std::vector<std::string> pieces;
  std::size_t total = 0;
  for (const char ch : filename) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_attr_char(c)) {
      pieces.emplace_back(1, ch);
    } else {
      pieces.push_back({'%', kHex[c >> 4], kHex[c & 0x0F]});
    }
    total += pieces.back().size();
  }
  if (total <= kSectionLength) {
    std::string out = "filename*=utf-8''";
    for (const auto& piece : pieces) out += piece;
    return out;
  }
  std::string out;
  std::size_t section = 0;
  std::string current = "utf-8''";
  const auto flush = [&] {
    if (!out.empty()) out += "; ";
    out += "filename*" + std::to_string(section++) + "*=" + current;
    current.clear();
  };
  for (const auto& piece : pieces) {
    if (current.size() + piece.size() > kSectionLength && !current.empty() && current != "utf-8''") flush();
    current += piece;
  }
  flush();
  return out;
}

}  // namespace vesk::google_mail::mime
