#pragma once
// gzip for answers and for request bodies a client sent compressed. zlib stays
// inside content_coding.cpp.

#include "web/headers.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::web {

// `data` as one gzip member.
[[nodiscard]] std::string gzip_compress(std::string_view data);

// Whether a peer sending this Accept-Encoding takes gzip: listed without q=0.
[[nodiscard]] bool accepts_gzip(std::string_view accept_encoding);

// A text whose end stays the same while its start changes from one answer to
// the next (a message id): the end is compressed once, and the gzip form of
// start + end is made by storing the start as it is in front of it.
class GzipTail {
 public:
  explicit GzipTail(std::string_view tail);
  // gzip(head + tail); `head` is at most 65535 bytes.
  [[nodiscard]] std::string gzip_after(std::string_view head) const;

 private:
  std::string deflated_;  // the tail as a raw deflate stream, ending with the final block
  unsigned long crc_ = 0;
  std::size_t length_ = 0;
};

enum class InflateResult { ok, too_large, bad, refused };

// Decodes a body sent with Content-Encoding `coding` ("gzip", "x-gzip" or
// "deflate") into `out`, stopping once more than `limit` bytes would come out:
// a small compressed body must not grow without bound in memory. Before `out`
// takes more room, `admit` is asked for the bytes it grows by; `refused` when
// it says no.
[[nodiscard]] InflateResult inflate_body(std::string_view coding, std::string_view data, std::size_t limit,
                                         std::string& out,
                                         const std::function<bool(std::size_t)>& admit = nullptr);

// The codings a request body was sent with: every Content-Encoding line, in
// order, as one list ("gzip" on two lines reads as "gzip, gzip" on one, as
// HTTP defines it), so a coding on a later line is never passed over; none
// without such a line.
[[nodiscard]] std::optional<std::string> body_codings(const Headers& headers);

// Whether `coding` is one inflate_body reads.
[[nodiscard]] bool is_known_coding(std::string_view coding);

}  // namespace vesk::web
