// fuzz-links: vesk_google_mail_mime
// Arbitrary bytes as what Gmail mail is made of and read from: the first byte
// picks a message built from caller fields, a mailbox read and written back,
// a Gmail answer whose bodies are decoded, or a signature placed in a body.
// Caller text is refused with a 400 (MessageInputError) or ends up in a header
// section of printable ASCII whose every line is a field or its folding, so no
// value can add a header field or a part of its own.

#include "fuzz/harness/fuzz_input.hpp"
#include "google_mail/mime/address.hpp"
#include "google_mail/mime/body_decoding.hpp"
#include "google_mail/mime/errors.hpp"
#include "google_mail/mime/header_encoding.hpp"
#include "google_mail/mime/message.hpp"
#include "google_mail/mime/signature.hpp"
#include "json/json.hpp"
#include "json/utf8.hpp"
#include "record/input_file.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vesk;
namespace mime = google_mail::mime;

std::optional<std::vector<std::string>> recipients(std::string_view list) {
  if (list.empty()) return std::nullopt;
  std::vector<std::string> entries;
  for (const std::string_view entry : pieces(list, 4, '\x1e')) entries.emplace_back(entry);
  return entries;
}

// Printable ASCII and tabs, lines that each start a field ("Name:") or fold one.
void check_header_section(std::string_view header) {
  std::size_t start = 0;
  while (start < header.size()) {
    const auto end = header.find('\n', start);
    const std::string_view line = header.substr(start, end - start);
    start = end == std::string_view::npos ? header.size() : end + 1;
    FUZZ_CHECK(!line.empty());
    for (const char c : line) FUZZ_CHECK(c == '\t' || (c >= 0x20 && c < 0x7f));
    if (line[0] == ' ' || line[0] == '\t') continue;
    const auto colon = line.find(':');
    FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
    FUZZ_CHECK(line.substr(0, colon).find_first_of(" \t") == std::string_view::npos);
  }
}

void build_message(std::string_view data) {
  const auto field = pieces(data, 8);
  mime::EmailMessage message;
  try {
    message.mail_to = mime::convert_email_to_str(recipients(field[0]), "mail_to");
    message.mail_cc = mime::convert_email_to_str(recipients(field[1]), "mail_cc");
    message.mail_from = std::string(field[2]);
    message.mail_subject = std::string(field[3]);
    message.mail_body = std::string(field[4]);
    if (!field[5].empty()) {
      message.mail_attachments.emplace_back(std::make_shared<record::FileStream>(std::string(field[6])),
                                            std::string(field[5]));
    }
    message.in_reply_to = std::string(field[7]);
    const std::string bytes = mime::set_email_message(message);
    check_header_section(std::string_view(bytes).substr(0, bytes.find("\n\n")));
    FUZZ_CHECK(mime::encode_raw(bytes).find_first_of("+/\n") == std::string::npos);
  } catch (const mime::MessageInputError& e) {
    FUZZ_CHECK(e.status_code() == 400);
  }
}

void read_mailbox(std::string_view text) {
  if (const auto mailbox = mime::parse_mailbox(text)) {
    const std::string written = mime::format_mailbox(*mailbox);
    check_header_section("To: " + written);
    const auto again = mime::parse_mailbox(written);
    FUZZ_CHECK(again && again->address == mailbox->address);
  }
  try {
    const std::string folded = mime::fold_header("Subject", mime::encode_unstructured("mail_subject", text));
    FUZZ_CHECK(folded.ends_with('\n'));
    check_header_section(std::string_view(folded).substr(0, folded.size() - 1));
  } catch (const mime::MessageInputError&) {
  }
  try {
    check_header_section("Content-Disposition: attachment; " + mime::filename_parameter("file", text));
  } catch (const mime::MessageInputError&) {
  }
}

void decode_answer(std::string_view text) {
  if (const auto decoded = mime::decode_body_text(text)) FUZZ_CHECK(json::utf8::is_valid(*decoded));
  json::Value answer;
  try {
    answer = json::parse(text);
  } catch (const json::ParseError&) {
    return;
  }
  if (answer.is_object()) (void)mime::decode_email_body(answer.get_object());
}

void place_signature(std::string_view data) {
  const auto field = pieces(data, 3);
  json::Value answer;
  try {
    answer = json::parse(field[0]);
  } catch (const json::ParseError&) {
    return;
  }
  const std::string signature = mime::choose_signature(answer, field[1]);
  const std::string body = mime::insert_signature(field[2], signature);
  FUZZ_CHECK(body.size() >= field[2].size());
}

}  // namespace

void fuzz_input(std::string_view data) {
  if (data.empty()) return;
  const std::string_view rest = data.substr(1);
  switch (static_cast<unsigned char>(data[0]) % 4) {
    case 0: build_message(rest); break;
    case 1: read_mailbox(rest); break;
    case 2: decode_answer(rest); break;
    default: place_signature(rest); break;
  }
}
