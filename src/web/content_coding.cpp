#include "web/content_coding.hpp"

#include "host/runtime/cpu_steps.hpp"
#include "web/exact_room.hpp"
#include "web/headers.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <new>
#include <string>

namespace vesk::web {
namespace {

// A chunk of output (16 KiB) costs some tens of microseconds: the clock is
// looked at every sixteen or so.
constexpr std::size_t kStepsPerChunk = host::runtime::CpuSteps::kStepsPerLook / 16;

// Input compressed between two looks at the clock: a few hundred microseconds.
constexpr std::size_t kDeflateChunkBytes = 16 * 1024;

// Deflates all of `data` with the stream `z` (made ready by the caller, ended
// by it) into `out`, sized from deflateBound. A large answer compresses for
// tens of milliseconds, so it is fed a chunk at a time and the carrier's
// other work takes its turns between chunks; an answer is owed whatever
// became of its requester, so the work never stops for it. False when zlib
// fails.
bool deflate_paced(z_stream& z, std::string_view data, std::string& out) {
  out.resize(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  host::runtime::CpuSteps steps{host::runtime::CpuSteps::kTurnsOnly};
  std::size_t at = 0;
  for (;;) {
    const std::size_t chunk = std::min(kDeflateChunkBytes, data.size() - at);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
    z.avail_in = static_cast<uInt>(chunk);
    at += chunk;
    const bool last = at == data.size();
    // One stream without flush points, as one call would make it: the bound
    // holds for it.
    const int status = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
    if (last) {
      out.resize(z.total_out);
      return status == Z_STREAM_END;
    }
    if (status != Z_OK || z.avail_in != 0) return false;
    steps.step(host::runtime::CpuSteps::kStepsPerLook);
  }
}

}  // namespace

std::string gzip_compress(std::string_view data) {
  z_stream z{};
  // 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out;
  const bool made = deflate_paced(z, data, out);
  deflateEnd(&z);
  return made ? out : std::string{};
}

std::optional<std::string> body_codings(const Headers& headers) {
  std::optional<std::string> codings;
  for (const auto& value : headers.get_all("Content-Encoding")) {
    if (codings) {
      codings->append(", ").append(value);
    } else {
      codings = value;
    }
  }
  return codings;
}

bool is_known_coding(std::string_view coding) {
  return iequals(coding, "gzip") || iequals(coding, "x-gzip") || iequals(coding, "deflate");
}

InflateResult inflate_body(std::string_view coding, std::string_view data, std::size_t limit, std::string& out,
                           const std::function<bool(std::size_t)>& admit) {
  z_stream z{};
  // gzip: 15 + 16; deflate: 15 + 32, the zlib wrapper (or a gzip header) detected
  // from the first bytes. A raw deflate stream without a wrapper is refused as bad.
  const bool gzip = !iequals(coding, "deflate");
  if (inflateInit2(&z, gzip ? 15 + 16 : 15 + 32) != Z_OK) return InflateResult::bad;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::array<char, 16 * 1024> chunk{};
  InflateResult result = InflateResult::bad;
  // A few bytes may expand for a long time: the carrier's other work gets its turns.
  host::runtime::CpuSteps steps;
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};
  while (true) {
    steps.step(kStepsPerChunk);
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    const int status = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = chunk.size() - z.avail_out;
    if (out.size() + produced > limit) {
      result = InflateResult::too_large;
      break;
    }
    if (out.size() + produced > out.capacity()) {
      // Doubling as a string does, never past the limit, and counted first.
      const std::size_t room = std::min(std::max({out.size() + produced, 2 * out.capacity(), chunk.size()}), limit);
      if (admit && !admit(room - out.capacity())) {
        result = InflateResult::refused;
        break;
      }
      reserve_exactly(out, room);
    }
    out.append(chunk.data(), produced);
    if (status == Z_STREAM_END) {
      result = z.avail_in == 0 ? InflateResult::ok : InflateResult::bad;
      break;
    }
    if (status != Z_OK) break;
    if (z.avail_in == 0 && produced == 0) break;  // truncated stream
  }
  return result;
}

bool accepts_gzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    const auto semicolon = item.find(';');
    std::string_view name = item.substr(0, semicolon);
    name = name.substr(std::min(name.find_first_not_of(" \t"), name.size()));
    name = name.substr(0, name.find_last_not_of(" \t") + 1);
    if (!iequals(name, "gzip")) continue;
    if (semicolon == std::string_view::npos) return true;
    std::string params(item.substr(semicolon + 1));
    params.erase(std::remove_if(params.begin(), params.end(), [](char c) { return c == ' ' || c == '\t'; }),
                 params.end());
    const auto q = ascii_lower(params).find("q=");
    if (q == std::string::npos) return true;
    double weight = 0;
    std::from_chars(params.data() + q + 2, params.data() + params.size(), weight);
    return weight > 0;
  }
  return false;
}

GzipTail::GzipTail(std::string_view tail) : length_(tail.size()) {
  crc_ = crc32(0L, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size()));
  z_stream z{};
  // Negative window bits: a raw deflate stream, framed by gzip_after.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
  const bool made = deflate_paced(z, tail, deflated_);
  deflateEnd(&z);
  if (!made) throw std::bad_alloc();
}

std::string GzipTail::gzip_after(std::string_view head) const {
  const auto put16 = [](std::string& out, std::size_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
  };
  const auto put32 = [](std::string& out, unsigned long value) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xff);
  };
  std::string out;
  out.reserve(10 + 5 + head.size() + deflated_.size() + 8);
  // Member header: deflate, no flags, no time, unknown system.
  out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  // The head as one stored block, not the last: its three header bits are
  // zero and the block starts on a byte, so the tail's stream (which starts
  // on a byte too) follows it directly.
  out += '\0';
  put16(out, head.size());
  put16(out, ~head.size() & 0xffff);
  out.append(head);
  out.append(deflated_);
  const unsigned long head_crc = crc32(0L, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
  put32(out, crc32_combine(head_crc, crc_, static_cast<z_off_t>(length_)));
  put32(out, static_cast<unsigned long>((head.size() + length_) & 0xffffffffUL));
  return out;
}

}  // namespace vesk::web
