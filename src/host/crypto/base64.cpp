#include "host/crypto/base64.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace vesk::host::crypto {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Written through a pointer into text sized once: appending a character at a time
// checks the room at every one (a token's signature is encoded on every keyed request).
std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  const std::size_t rest = bytes.size() % 3;
  const std::size_t size = bytes.size() / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  std::string out(size, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    *o++ = alphabet[(n >> 18) & 63];
    *o++ = alphabet[(n >> 12) & 63];
    *o++ = alphabet[(n >> 6) & 63];
    *o++ = alphabet[n & 63];
  }
  // The padding, when asked for, is there already.
  if (rest == 1) {
    const std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    *o++ = alphabet[(n >> 18) & 63];
    *o++ = alphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    *o++ = alphabet[(n >> 18) & 63];
    *o++ = alphabet[(n >> 12) & 63];
    *o++ = alphabet[(n >> 6) & 63];
  }
  return out;
}

// Each character's six bits, or kOutside. Built at compile time: stored credentials
// are decoded on every read, and a table filled per call cost more than the decoding.
constexpr std::uint32_t kOutside = 0xFFFFFFFF;
using DecodeTable = std::array<std::uint32_t, 256>;
constexpr DecodeTable make_decode_table(std::string_view alphabet, unsigned shift) {
  DecodeTable table{};
  for (auto& entry : table) entry = kOutside;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<std::uint8_t>(alphabet[i])] = std::uint32_t(i) << shift;
  }
  return table;
}
// A group's four characters, each by a table of its place in the group's 24 bits: a
// character outside the alphabet sets the bits above them.
struct DecodeTables {
  DecodeTable at[4];
};
constexpr DecodeTables make_decode_tables(std::string_view alphabet) {
  return {{make_decode_table(alphabet, 18), make_decode_table(alphabet, 12), make_decode_table(alphabet, 6),
           make_decode_table(alphabet, 0)}};
}
constexpr DecodeTables kStandardValues = make_decode_tables(kStandard);
constexpr DecodeTables kUrlValues = make_decode_tables(kUrl);

std::string decode(std::string_view text, const DecodeTables& tables) {
  // Padding, when present, must complete the last group of four.
  std::size_t end = text.size();
  if (end % 4 == 0 && end > 0) {
    if (text[end - 1] == '=') --end;
    if (end > 0 && text[end - 1] == '=' && end == text.size() - 1) --end;
  }
  if (end % 4 == 1) throw DecodeError("base64 text has a dangling character");

  const std::size_t whole = end / 4;
  const std::size_t rest = end % 4;  // 0, 2 or 3 characters: 0, 1 or 2 more bytes
  std::string out(whole * 3 + (rest == 0 ? 0 : rest - 1), '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  // Whole groups: four characters, three bytes, checked once per group. Each group but
  // the last is stored as four bytes at once, the fourth overwritten by the next group.
  const auto group = [&tables](const unsigned char* at) {
    const std::uint32_t n = tables.at[0][at[0]] | tables.at[1][at[1]] | tables.at[2][at[2]] | tables.at[3][at[3]];
    if ((n >> 24) != 0) throw DecodeError("base64 text holds a character outside its alphabet");
    return n;
  };
  for (std::size_t g = 1; g < whole; ++g, in += 4, to += 3) {
    std::uint32_t word = group(in) << 8;  // the three bytes first, in the order they go
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
    std::memcpy(to, &word, sizeof word);
  }
  if (whole != 0) {
    const std::uint32_t n = group(in);
    to[0] = static_cast<unsigned char>(n >> 16);
    to[1] = static_cast<unsigned char>(n >> 8);
    to[2] = static_cast<unsigned char>(n);
    in += 4;
    to += 3;
  }
  if (rest != 0) {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < rest; ++i) {
      const std::uint32_t v = tables.at[3][in[i]];
      if (v == kOutside) throw DecodeError("base64 text holds a character outside its alphabet");
      n = (n << 6) | v;
    }
    // Leftover bits must be zero, or two texts would decode to the same bytes.
    const unsigned leftover = rest == 2 ? 4 : 2;
    if ((n & ((1u << leftover) - 1)) != 0) throw DecodeError("base64 text has non-zero trailing bits");
    n >>= leftover;
    if (rest == 2) {
      to[0] = static_cast<unsigned char>(n);
    } else {
      to[0] = static_cast<unsigned char>(n >> 8);
      to[1] = static_cast<unsigned char>(n);
    }
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::string base64_decode(std::string_view text) { return decode(text, kStandardValues); }
std::string base64url_encode(std::string_view bytes, bool pad) { return encode(bytes, kUrl, pad); }
std::string base64url_decode(std::string_view text) { return decode(text, kUrlValues); }

}  // namespace vesk::host::crypto
