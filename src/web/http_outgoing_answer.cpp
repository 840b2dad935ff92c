#include "web/http_outgoing_answer.hpp"

#include "host/logging.hpp"
#include "host/runtime/work_stopped.hpp"
#include "web/exact_room.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace vesk::web::http_transport {
namespace {

const char* state_name(OutgoingAnswer::State state) noexcept {
  switch (state) {
    case OutgoingAnswer::State::none:
      return "none";
    case OutgoingAnswer::State::in_memory:
      return "in memory";
    case OutgoingAnswer::State::on_disk:
      return "on disk";
    case OutgoingAnswer::State::loading:
      return "loading a window";
    case OutgoingAnswer::State::streaming:
      return "streaming";
    case OutgoingAnswer::State::sent:
      return "sent";
  }
  return "unknown";
}

// The end of a chunked body: the last chunk, empty, and no trailer fields.
constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace

void OutgoingAnswer::StreamTurn::tell(bool taken) noexcept {
  // Under the lock: the route may return, and the turn go, once it is told.
  std::lock_guard lock(mutex_);
  if (taken_ != false) taken_ = taken;
  told_.notify_all();
}

bool OutgoingAnswer::StreamTurn::wait() {
  std::unique_lock lock(mutex_);
  while (!taken_.has_value()) told_.wait(lock);
  const bool taken = *taken_;
  // The next piece waits to be told anew; a false stays.
  if (taken) taken_.reset();
  return taken;
}

void OutgoingAnswer::begin(AnswerShape shape, host::runtime::MemoryOwner owner) {
  let_go();
  shape_ = shape;
  held_ = host::runtime::Permit(host::runtime::HeldFor::answer, owner);
}

std::size_t OutgoingAnswer::kept_room() const noexcept { return heap_room(head_); }

void OutgoingAnswer::make(Response& response, const Request& request) {
  expect(State::none);
  head_.clear();
  write_head(response, request, shape_, head_);
  if (!answer_has_body(response, shape_)) {
    give_back_room(response.body);
    body_ = {};
  } else if (response.shared_body) {
    shared_body_ = std::move(response.shared_body);
    body_ = *shared_body_;
  } else {
    owned_body_ = std::move(response.body);
    body_ = owned_body_;
  }
  framing_before_ = 0;
  framing_after_ = 0;
  sent_ = 0;
  state_ = State::in_memory;
  held_.grow_admitted(room());
}

void OutgoingAnswer::make_closing(Response& response) {
  // Field by field: a route still running reads the rest of the shape. A
  // HEAD request's notice stays without its body: the shape was set when
  // the request's head was read, before anything could be cut.
  shape_.keep_alive = false;
  make(response, Request{});
}

void OutgoingAnswer::make_stream(Response& response, const Request& request, std::shared_ptr<StreamTurn> turn) {
  expect(State::none);
  head_.clear();
  write_head(response, request, shape_, head_);
  body_ = {};
  sent_ = 0;
  turn_ = std::move(turn);
  stream_ends_ = false;
  state_ = State::streaming;
  held_.grow_admitted(room());
}

OutgoingAnswer::Piece OutgoingAnswer::frame_piece(std::string_view data) {
  if (data.empty()) throw std::logic_error("an empty piece would end a stream");
  char size[20];
  char* end = std::to_chars(size, size + sizeof(size), data.size(), 16).ptr;
  Piece piece;
  piece.framed_.reserve(static_cast<std::size_t>(end - size) + data.size() + 4);
  piece.framed_.append(size, end).append("\r\n").append(data).append("\r\n");
  piece.size_line_ = static_cast<std::size_t>(end - size) + 2;
  return piece;
}

void OutgoingAnswer::hand_piece(Piece piece) { hand_framed(std::move(piece.framed_), piece.size_line_, false); }

void OutgoingAnswer::end_stream() { hand_framed(std::string(kLastChunk), kLastChunk.size(), true); }

void OutgoingAnswer::hand_framed(std::string framed, std::size_t size_line, bool last) {
  expect(State::streaming);
  if (stream_ends_ || sent_ < memory_size()) {
    throw std::logic_error("a stream's piece handed in before the last was taken, or after its end");
  }
  // Made by a route already admitted, so counted past any share; one piece
  // at a time, so a stream holds no more than its largest.
  held_.grow_admitted(framed.capacity());
  owned_body_ = std::move(framed);
  body_ = owned_body_;
  framing_before_ = size_line;
  framing_after_ = last ? 0 : 2;
  stream_ends_ = last;
}

void OutgoingAnswer::piece_taken() {
  // Nothing of it is kept: a stream may be idle long between pieces.
  held_.shrink(std::min(held_.bytes(), owned_body_.capacity()));
  body_ = {};
  framing_before_ = 0;
  framing_after_ = 0;
  give_back_room(owned_body_);
  sent_ = head_.size();
  if (!stream_ends_) {
    turn_->tell(true);
    return;
  }
  state_ = State::sent;
  std::exchange(turn_, nullptr)->tell(true);
}

std::size_t OutgoingAnswer::next_window() const noexcept {
  return static_cast<std::size_t>(std::min<std::uint64_t>(kSpooledWindowBytes, spooled_.size() - file_sent_));
}

OutgoingAnswer::Step OutgoingAnswer::next() {
  if (state_ == State::sent) return {};
  expect(State::in_memory, State::on_disk, State::streaming);
  if (sent_ < memory_size()) {
    Step step{.what = Step::Do::send_memory};
    if (sent_ < head_.size()) {
      step.first = std::string_view(head_).substr(sent_);
      step.second = body_;
    } else {
      step.second = body_.substr(sent_ - head_.size());
    }
    return step;
  }
  if (state_ == State::streaming) return {.what = Step::Do::wait_for_piece};
  // In memory, all of it sent would be sent already (took).
  if (ready_ <= file_sent_) {
    const std::size_t window = next_window();
    if (!spooled_.resident(file_sent_, window)) return {.what = Step::Do::load_window};
    ready_ = file_sent_ + window;
  }
  return {.what = Step::Do::send_file,
          .file = &spooled_,
          .from = file_sent_,
          .bytes = static_cast<std::size_t>(ready_ - file_sent_)};
}

std::uint64_t OutgoingAnswer::took(std::size_t bytes) {
  expect(State::in_memory, State::on_disk, State::streaming);
  const std::size_t from_memory = std::min(bytes, memory_size() - sent_);
  const std::uint64_t from_file = bytes - from_memory;
  if (from_file > 0 && (state_ != State::on_disk || from_file > spooled_.size() - file_sent_)) {
    throw std::logic_error("an answer told more was sent than it holds");
  }
  // Of the bytes in memory, the body's data lies between the head with a
  // piece's size line and a piece's line end.
  const std::size_t data_from = head_.size() + framing_before_;
  const std::size_t data_to = std::max(data_from, memory_size() - framing_after_);
  const std::size_t body_from = std::max(sent_, data_from);
  const std::size_t body_to = std::min(sent_ + from_memory, data_to);
  const std::size_t of_body = body_to > body_from ? body_to - body_from : 0;
  sent_ += from_memory;
  file_sent_ += from_file;
  const std::uint64_t body_bytes = of_body + from_file;
  if (sent_ < memory_size() || (state_ == State::on_disk && file_sent_ < spooled_.size())) return body_bytes;
  if (state_ == State::streaming) {
    if (bytes > 0) piece_taken();
    return body_bytes;
  }
  // The file goes as soon as it is sent.
  spooled_ = host::runtime::SpoolFile();
  state_ = State::sent;
  return body_bytes;
}

void OutgoingAnswer::made_to_wait() noexcept {
  if (state_ == State::on_disk) ready_ = std::min(ready_, file_sent_);
}

bool OutgoingAnswer::spool_unsent(host::runtime::MemoryOwner owner,
                                  const std::function<host::runtime::DescriptorSlot()>& slot) {
  expect(State::in_memory);
  const std::size_t head_size = head_.size();
  const std::size_t body_sent = sent_ > head_size ? sent_ - head_size : 0;
  // A shared body is held once for all its answers: moving it saves nothing.
  if (owned_body_.empty() || body_.size() - body_sent <= kAnswerPieceBytes) return false;
  try {
    host::runtime::SpoolFile file = host::runtime::spool().create(owner, host::runtime::HeldFor::answer, slot());
    file.append(body_.substr(body_sent));
    spooled_ = std::move(file);
  } catch (const host::runtime::WorkRefused&) {
    return false;  // the spool is full, or no descriptor is to spare (counted and logged there)
  } catch (const host::runtime::WorkStopped&) {
    return false;  // the peer left: the write finds out
  } catch (const std::exception& e) {
    host::logger("web")->warn("an answer could not be spooled, so it waits in memory: {}", e.what());
    return false;
  }
  file_sent_ = 0;
  ready_ = 0;
  sent_ = std::min(sent_, head_size);
  body_ = {};
  give_back_room(owned_body_);
  held_.shrink(held_.bytes() - std::min(held_.bytes(), room()));
  state_ = State::on_disk;
  return true;
}

OutgoingAnswer::Window OutgoingAnswer::lend_window() {
  expect(State::on_disk);
  if (sent_ < memory_size() || ready_ > file_sent_) {
    throw std::logic_error("an answer's window lent to a load before it was due");
  }
  loading_ = next_window();
  Window window{std::make_shared<host::runtime::SpoolFile>(std::move(spooled_)), file_sent_, loading_};
  spooled_ = host::runtime::SpoolFile();
  state_ = State::loading;
  return window;
}

void OutgoingAnswer::window_loaded(host::runtime::SpoolFile file) {
  expect(State::loading);
  spooled_ = std::move(file);
  ready_ = file_sent_ + std::exchange(loading_, 0);
  state_ = State::on_disk;
}

void OutgoingAnswer::let_go() noexcept {
  held_.release();
  body_ = {};
  framing_before_ = 0;
  framing_after_ = 0;
  give_back_room(owned_body_);
  shared_body_.reset();
  spooled_ = host::runtime::SpoolFile();
  sent_ = 0;
  file_sent_ = 0;
  ready_ = 0;
  loading_ = 0;
  stream_ends_ = false;
  state_ = State::none;
  if (turn_) std::exchange(turn_, nullptr)->tell(false);
}

void OutgoingAnswer::between_requests() noexcept {
  let_go();
  shape_ = AnswerShape{};
  head_.clear();
  if (head_.capacity() > kKeptAnswerHeadBytes) give_back_room(head_);
}

void OutgoingAnswer::expect(State from) const {
  if (state_ != from) {
    throw std::logic_error(std::string("an answer ") + state_name(state_) + " where one " + state_name(from) +
                           " was due");
  }
}

void OutgoingAnswer::expect(State from, State or_from) const {
  if (state_ != from && state_ != or_from) expect(from);
}

void OutgoingAnswer::expect(State from, State or_from, State or_else) const {
  if (state_ != or_else) expect(from, or_from);
}

}  // namespace vesk::web::http_transport
