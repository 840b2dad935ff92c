#include "google_mail/mime/message.hpp"

#include "google_mail/mime/address.hpp"
#include "google_mail/mime/errors.hpp"
#include "google_mail/mime/header_encoding.hpp"
#include "google_mail/mime/mime_types.hpp"
#include "host/crypto/base64.hpp"
#include "host/crypto/random.hpp"
#include "utils/email.hpp"

#include <algorithm>
#include <cstddef>

namespace vesk::google_mail::mime {
namespace {

// Lines a 7bit or 8bit single-part body may have before it is encoded.
constexpr std::size_t kPlainLineLimit = 78;
// RFC 5322's hard limit on a line of a message.
constexpr std::size_t kMessageLineLimit = 998;
constexpr std::size_t kBase64LineLength = 76;
constexpr std::size_t kQuotedPrintableLineLength = 76;

// CRLF and lone CR as LF, and a final line feed: the canonical text form
// every body below is encoded from.
std::string normalise_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return out;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::size_t longest_line(std::string_view text) {
  std::size_t longest = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    longest = std::max(longest, stop - start);
    start = stop + 1;
  }
  return longest;
}

std::string base64_lines(std::string_view bytes) {
  const std::string encoded = host::crypto::base64_encode(bytes);
  std::string out;
  out.reserve(encoded.size() + encoded.size() / kBase64LineLength + 1);
  for (std::size_t pos = 0; pos < encoded.size(); pos += kBase64LineLength) {
    out.append(encoded, pos, kBase64LineLength);
    out.push_back('\n');
  }
  return out;
}

// RFC 2045 quoted-printable of LF-ended text: hard line breaks stay, longer
// lines get soft breaks, blanks before a break are encoded.
std::string quoted_printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    std::size_t column = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      const bool last = i + 1 == line.size();
      std::string piece;
      if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
        piece.push_back(static_cast<char>(c));
      } else {
        piece = {'=', kHex[c >> 4], kHex[c & 0x0F]};
      }
      // Room for a soft break "=" after this piece unless it ends the line.
      const std::size_t room = last ? kQuotedPrintableLineLength : kQuotedPrintableLineLength - 1;
      if (column + piece.size() > room) {
        out += "=\n";
        column = 0;
      }
      out += piece;
      column += piece.size();
    }
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

struct EncodedBody {
  std::string transfer_encoding;
  std::string text;
};

EncodedBody encode_single_part(std::string_view html) {
  const std::string text = normalise_lines(html);
  if (longest_line(text) <= kPlainLineLimit) return {is_ascii(text) ? "7bit" : "8bit", text};
  std::string qp = quoted_printable(text);
  std::string b64 = base64_lines(text);
  if (b64.size() < qp.size()) return {"base64", std::move(b64)};
  return {"quoted-printable", std::move(qp)};
}

std::string header(std::string_view name, std::string_view value) { return fold_header(name, value); }

// A recipient list value: convert_email_to_str gives plain ASCII; anything
// else a caller passes is still kept from adding header fields.
// Its display names may already be encoded words, so only other text is encoded.
std::string recipient_value(std::string_view field, std::string_view value) {
  refuse_line_breaks(field, value);
  return is_plain_header_text(value) ? std::string(value) : encode_words(value);
}

std::string address_and_threading_headers(const EmailMessage& m) {
  std::string out;
  out += header("To", recipient_value("mail_to", m.mail_to));
  out += header("From", format_sender("mail_from", m.mail_from.value_or("")));
  out += header("Subject", encode_unstructured("mail_subject", m.mail_subject.value_or("")));
  out += header("Cc", recipient_value("mail_cc", m.mail_cc));
  out += header("Bcc", recipient_value("mail_bcc", m.mail_bcc));
  if (m.in_reply_to && !m.in_reply_to->empty()) {
    out += header("In-Reply-To", encode_unstructured("in_reply_to", *m.in_reply_to));
  }
  if (m.references && !m.references->empty()) {
    out += header("References", encode_unstructured("references", *m.references));
  }
  return out;
}

struct Part {
  std::string headers;
  std::string body;  // ends with a line feed
};

Part html_part(std::string_view html) {
  const std::string text = normalise_lines(html);
  if (is_ascii(text) && longest_line(text) <= kMessageLineLimit) {
    return {"Content-Type: text/html; charset=\"us-ascii\"\nMIME-Version: 1.0\nContent-Transfer-Encoding: 7bit\n",
            text};
  }
  return {"Content-Type: text/html; charset=\"utf-8\"\nMIME-Version: 1.0\nContent-Transfer-Encoding: base64\n",
          base64_lines(text)};
}

Part attachment_part(const record::InputFile& file) {
  if (!file.filename()) throw MessageInputError("Every file in mail_attachments needs a file name.");
  const std::string& name = *file.filename();
  std::string headers = "Content-Type: " + guess_attachment_type(name) + "\n";
  headers += "MIME-Version: 1.0\nContent-Transfer-Encoding: base64\n";
  headers += header("Content-Disposition", "attachment; " + filename_parameter("mail_attachments", name));
  return {std::move(headers), base64_lines(file.stream() ? file.file().content() : std::string())};
}

// A boundary that no part holds as a line start: random, and drawn again in
// the (practically impossible) case it collides.
std::string boundary_for(const std::vector<Part>& parts) {
  for (;;) {
    std::string boundary = "===============" + host::crypto::random_token(18) + "==";
    const std::string delimiter = "--" + boundary;
    const bool collides = std::any_of(parts.begin(), parts.end(), [&](const Part& p) {
      return p.body.find(delimiter) != std::string::npos || p.headers.find(delimiter) != std::string::npos;
    });
    if (!collides) return boundary;
  }
}

}  // namespace

std::string set_email_message(const EmailMessage& message) {
  const std::string html = utils::fill_html_template(message.mail_body.value_or(""));
  const std::string addresses = address_and_threading_headers(message);
  if (message.mail_attachments.empty()) {
    const EncodedBody body = encode_single_part(html);
    std::string out = "Content-Type: text/html; charset=\"utf-8\"\n";
    out += "Content-Transfer-Encoding: " + body.transfer_encoding + "\n";
    out += "MIME-Version: 1.0\n";
    out += addresses;
    out += "\n";
    out += body.text;
    return out;
  }
  std::vector<Part> parts;
  parts.reserve(message.mail_attachments.size() + 1);
  parts.push_back(html_part(html));
  for (const auto& file : message.mail_attachments) parts.push_back(attachment_part(file));
  const std::string boundary = boundary_for(parts);
  std::string out = "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n";
  out += "MIME-Version: 1.0\n";
  out += addresses;
  out += "\n";
  for (const auto& part : parts) {
    out += "--" + boundary + "\n";
    out += part.headers;
    out += "\n";
    out += part.body;
    out += "\n";
  }
  out += "--" + boundary + "--\n";
  return out;
}

std::string encode_raw(std::string_view bytes) { return host::crypto::base64url_encode(bytes, true); }

}  // namespace vesk::google_mail::mime
