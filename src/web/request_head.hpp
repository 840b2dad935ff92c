#pragma once
// The head of an HTTP/1.1 request as it came off the wire: request line and
// header fields up to the blank line. The transport reads header fields from
// here rather than from the socket library, which percent-decodes field values
// and sorts them by name; routes must see exactly what the peer sent.

#include "web/headers.hpp"

#include <string_view>

namespace vesk::web {

// The header fields of `head` (request line first), in order and spelling as
// sent. Values lose surrounding blanks. Like the transport's own reader, only
// CRLF-terminated lines count. Skipped: other lines, lines without a colon,
// names that are not tokens, values holding CR or NUL. Parsing stops at the
// first empty line.
[[nodiscard]] Headers parse_head_fields(std::string_view head);

}  // namespace vesk::web
