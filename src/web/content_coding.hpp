#pragma once
// gzip for answers and for request bodies a client sent compressed. zlib stays
// inside content_coding.cpp.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::web {

// `data` as one gzip member.
[[nodiscard]] std::string gzip_compress(std::string_view data);

// Whether a peer sending this Accept-Encoding takes gzip: listed without q=0.
[[nodiscard]] bool accepts_gzip(std::string_view accept_encoding);

enum class InflateResult { ok, too_large, bad };

// Decodes a body sent with Content-Encoding `coding` ("gzip", "x-gzip" or
// "deflate") into `out`, stopping once more than `limit` bytes would come out:
// a small compressed body must not grow without bound in memory.
[[nodiscard]] InflateResult inflate_body(std::string_view coding, std::string_view data, std::size_t limit,
                                         std::string& out);

// Whether `coding` is one inflate_body reads.
[[nodiscard]] bool is_known_coding(std::string_view coding);

}  // namespace vesk::web
