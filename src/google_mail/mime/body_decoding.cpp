#include "google_mail/mime/body_decoding.hpp"

#include "json/utf8.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace vesk::google_mail::mime {
namespace {

constexpr std::uint8_t kSkip = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kSkip;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  table['-'] = 62;
  table['_'] = 63;
  return table;
}
constexpr std::array<std::uint8_t, 256> kTable = make_table();

// Decodes in place: the answer is copied once by the caller, not once per
// level of nested message parts. Parts nest as deep as the answer does, so
// the objects still to visit are kept in a list of our own, not on the stack.
void decode_objects(json::Object& top) {
  std::vector<json::Object*> pending{&top};
  while (!pending.empty()) {
    json::Object& object = *pending.back();
    pending.pop_back();
    if (auto* raw = object.if_contains("raw"); raw != nullptr && raw->is_string()) {
      if (auto text = decode_body_text(raw->as_string())) *raw = json::String(text->data(), text->size());
    }
    if (auto* body = object.if_contains("body"); body != nullptr && body->is_object()) {
      if (auto* data = body->as_object().if_contains("data"); data != nullptr && data->is_string()) {
        if (auto text = decode_body_text(data->as_string())) *data = json::String(text->data(), text->size());
      }
    }
    // Only strings were replaced above: the objects kept below stay where they are.
    for (auto& entry : object) {
      json::Value& value = entry.value();
      if (value.is_object()) {
        pending.push_back(&value.as_object());
      } else if (value.is_array()) {
        for (auto& item : value.as_array()) {
          if (item.is_object()) pending.push_back(&item.as_object());
        }
      }
    }
  }
}

}  // namespace

std::optional<std::string> decode_body_text(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size() / 4 * 3 + 3);
  int quad = 0;
  int pads = 0;
  std::uint32_t left = 0;
  bool completed_by_padding = false;
  for (const char ch : encoded) {
    if (ch == '=') {
      if (quad >= 2 && quad + ++pads >= 4) {
        completed_by_padding = true;
        break;
      }
      continue;
    }
    const std::uint8_t v = kTable[static_cast<unsigned char>(ch)];
    if (v == kSkip) continue;
    pads = 0;
    switch (quad) {
      case 0:
        left = v;
        quad = 1;
        break;
      case 1:
        out.push_back(static_cast<char>((left << 2) | (v >> 4)));
        left = v & 0x0F;
        quad = 2;
        break;
      case 2:
        out.push_back(static_cast<char>((left << 4) | (v >> 2)));
        left = v & 0x03;
        quad = 3;
        break;
      default:
        out.push_back(static_cast<char>((left << 6) | v));
        quad = 0;
        break;
    }
  }
  if (!completed_by_padding && quad != 0) return std::nullopt;
  if (!json::utf8::is_valid(out)) return std::nullopt;
  return out;
}

json::Object decode_email_body(const json::Object& response) {
  json::Object copy = response;
  decode_objects(copy);
  return copy;
}

}  // namespace vesk::google_mail::mime
