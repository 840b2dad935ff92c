#include "web/http_body_framing.hpp"

#include <algorithm>
#include <utility>

namespace vesk::web::http_transport {

void BodyFraming::begin(const RequestHead& head, std::size_t server_limit) {
  chunked_ = head.chunked;
  expect_continue_ = head.expect_continue;
  route_limit_known_ = false;
  limit_at_ = host::runtime::ShedAt::body_bytes;
  remaining_ = head.content_length.value_or(0);
  limit_ = server_limit;
  decoder_ = ChunkedDecoder{};
}

void BodyFraming::bound_by(std::size_t limit, host::runtime::ShedAt at) noexcept {
  if (limit >= limit_) return;
  limit_ = limit;
  limit_at_ = at;
}

bool BodyFraming::take_continue() noexcept { return std::exchange(expect_continue_, false); }

std::size_t BodyFraming::take_of(std::size_t available) const noexcept {
  return static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, available));
}

BodyFraming::Taken BodyFraming::take(std::string_view in, std::string& out, std::uint64_t on_disk,
                                     std::size_t max_head_bytes) {
  if (!chunked_) {
    const std::size_t take = take_of(in.size());
    out.append(in.substr(0, take));
    remaining_ -= take;
    return {take, take, remaining_ == 0 ? Outcome::done : Outcome::more};
  }
  // A chunk that would pass the body's limit is refused at its size line,
  // trailers may take no more than a head does, and all of the framing no
  // more than a head and a few bytes for each byte of data.
  const std::uint64_t brought = decoder_.body_bytes();
  const std::size_t used = decoder_.feed(in, out,
                                         {.max_body_bytes = limit_ - static_cast<std::size_t>(on_disk),
                                          .max_trailer_bytes = max_head_bytes,
                                          .framing_floor_bytes = max_head_bytes});
  // The body's pace counts its data alone: size lines, extensions, line
  // ends and trailers keep no body going.
  const auto data = static_cast<std::size_t>(decoder_.body_bytes() - brought);
  switch (decoder_.state()) {
    case ChunkedDecoder::State::more:
      return {used, data, Outcome::more};
    case ChunkedDecoder::State::done:
      return {used, data, Outcome::done};
    case ChunkedDecoder::State::bad:
      return {used, data, Outcome::bad};
    case ChunkedDecoder::State::body_too_large:
      return {used, data, Outcome::too_large};
    case ChunkedDecoder::State::trailers_too_large:
      return {used, data, Outcome::trailers_too_large};
    case ChunkedDecoder::State::framing_too_large:
      return {used, data, Outcome::framing_too_large};
  }
  return {used, data, Outcome::bad};
}

}  // namespace vesk::web::http_transport
