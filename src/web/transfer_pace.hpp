#pragma once
// How long a body may keep arriving and an answer keep waiting on its
// reader, and whether either keeps its pace: judged by the bytes that moved
// lately, never by credit banked earlier. Plain arithmetic on the times it
// is given, kept apart from the sockets so it can be checked on its own.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace vesk::web {

// A body that keeps arriving, or an answer that keeps being read, at this
// rate or faster is never cut for being slow. Each is judged at half of it:
// bytes come and are reported in bunches (a read at a time, a receive window
// at a time), and a transfer at the rate must never fall short by a bunch.
inline constexpr std::uint64_t kSlowestTransferBytesPerSecond = 1024;

// The time a body's bytes have. Its time (VESK_HTTP_BODY_TIMEOUT_SECONDS)
// is cut into windows from its head on: each window must bring half of what
// the rate above would, or the body is due at that window's end. Bytes
// beyond a window's share count for nothing later, so a body that sends
// megabytes at once and then a byte now and then is cut within two windows
// of its last burst. The whole body is due, whatever its windows brought, by
// one window after its head plus what its most bytes take at the rate.
class BodyPace {
 public:
  using Clock = std::chrono::steady_clock;

  // The body's head is in at `now`; it may be at most `most_bytes` long.
  void start(Clock::time_point now, Clock::duration window, std::uint64_t most_bytes) {
    started_ = now;
    window_ = window;
    window_end_ = now + window;
    in_window_ = 0;
    bound(most_bytes);
  }

  // The body may be at most `most_bytes` long (its route's limit, known later than its head).
  void bound(std::uint64_t most_bytes) {
    // Past a century the ceiling is none at all (and the sum stays in range).
    constexpr std::uint64_t kCentury = 100ULL * 365 * 24 * 3600;
    const std::uint64_t seconds = std::min(most_bytes / kSlowestTransferBytesPerSecond, kCentury);
    ceiling_ = started_ + window_ + std::chrono::seconds(seconds);
  }

  // `bytes` more of the body arrived at `now`. A window that brought its
  // share hands over to the next where it ends; bytes of a body already due
  // count for nothing.
  void took(std::uint64_t bytes, Clock::time_point now) {
    if (now >= window_end_ && met()) {
      window_end_ += window_;
      in_window_ = 0;
    }
    if (now >= window_end_) return;
    in_window_ += bytes;
  }

  // When the body is cut unless more of it arrives.
  [[nodiscard]] Clock::time_point due() const { return std::min(ceiling_, met() ? window_end_ + window_ : window_end_); }

  // Until when what the body brought keeps it on its pace: the share of its
  // window, brought evenly across it, from which it may fall behind by
  // kBehindPaceGrace. A window met hands over to the next where it ends,
  // from nothing. A body at the rate above, in the bunches a second's reads
  // bring, is never behind; one sending its share at each window's end, or
  // next to nothing, is for most of every window. Changes only as bytes come
  // (took), so it can be published then and compared with the time elsewhere.
  [[nodiscard]] Clock::time_point on_pace_until() const {
    if (met()) return window_end_ + kBehindPaceGrace;
    const auto window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(window_).count();
    const auto brought_ms = static_cast<std::int64_t>(static_cast<std::uint64_t>(window_ms) * in_window_ / share());
    return window_end_ - window_ + std::chrono::milliseconds(brought_ms) + kBehindPaceGrace;
  }

  // How far a body may fall behind its even share before it counts as
  // behind its pace: two of a second's bunches at the rate above.
  static constexpr std::chrono::seconds kBehindPaceGrace{4};

 private:
  // Half of what a window brings at the rate above, and at least a byte.
  [[nodiscard]] std::uint64_t share() const {
    const auto per_window = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(window_).count()) *
        kSlowestTransferBytesPerSecond / 1000;
    return std::max<std::uint64_t>(1, per_window / 2);
  }
  [[nodiscard]] bool met() const { return in_window_ >= share(); }

  Clock::time_point started_{};
  Clock::duration window_{};
  Clock::time_point window_end_{};
  Clock::time_point ceiling_{};
  std::uint64_t in_window_ = 0;
};

// Of what an answer's peer took at once, what counts for the time it is
// given to read it: twice the bunch the usual receive buffer reports (about
// 128 KiB: its window opens again only once that much is free), so a peer
// that took a large window at once and stopped is still cut within about
// eight and a half minutes.
inline constexpr std::uint64_t kLargestBunchJudged = 256 * 1024;

// What `bytes` an answer's peer took at once take to read at half the rate
// above, of kLargestBunchJudged at most.
[[nodiscard]] inline std::chrono::milliseconds time_to_read(std::uint64_t bytes) {
  return std::chrono::milliseconds(std::min(bytes, kLargestBunchJudged) * 2000 / kSlowestTransferBytesPerSecond);
}

// How long an answer's peer has to take more of it, once a look finds it
// took `bytes` since the last: the write time (VESK_HTTP_WRITE_TIMEOUT_SECONDS),
// or, for a larger bunch, what that bunch takes to read (time_to_read). A
// peer lets the sender know what it took only as its receive window opens
// again, which for the usual buffer is a bunch of about 128 KiB after two
// minutes' silence at 1 KiB/s; one that stops reading is cut once the time
// of its last bunch is up.
[[nodiscard]] inline std::chrono::steady_clock::duration reader_time_for(std::uint64_t bytes,
                                                                         std::chrono::seconds write_time) {
  return std::max<std::chrono::steady_clock::duration>(time_to_read(bytes), write_time);
}

// Until when an answer's reader is on its pace, as BodyPace says it of a
// body: judged by the bytes of the answer's body it takes (its head and a
// stream's chunk framing count for nothing), the bunch the socket takes
// between two waits for its reader buying what reading that bunch takes
// (time_to_read) from when it was taken, and the grace a body has. A bunch
// buys no more than its own time: what earlier bunches bought is never
// added to it, so a reader that took a large bunch and then a little now and
// then is behind once the large one's time is up. Judged by bunches rather
// than windows as a body is: the socket turns writable again only once much
// of what it queued has drained (half of TCP_NOTSENT_LOWAT), so a reader at
// the rate above is handed its answer tens of KiB at a time, a minute
// apart, and a window of a body's kind would find it behind between them.
// Changes only as bytes are taken, so it can be published then and compared
// with the time elsewhere.
class ReaderPace {
 public:
  using Clock = BodyPace::Clock;

  // An answer (or a stream's piece) begins at `now`: what the peer took of
  // the one before buys this one nothing.
  void start(Clock::time_point now) {
    on_pace_until_ = now + BodyPace::kBehindPaceGrace;
    bunch_ = 0;
  }
  // The socket took `bytes` more of the answer's body at `now` (none: only
  // framing, which buys nothing).
  void took(std::uint64_t bytes, Clock::time_point now) {
    if (bytes == 0) return;
    bunch_ += bytes;
    on_pace_until_ = std::max(on_pace_until_, now + time_to_read(bunch_) + BodyPace::kBehindPaceGrace);
  }
  // The answer waits for its reader: what the socket takes next is another bunch.
  void waits() noexcept { bunch_ = 0; }

  [[nodiscard]] Clock::time_point on_pace_until() const { return on_pace_until_; }

 private:
  Clock::time_point on_pace_until_{};
  std::uint64_t bunch_ = 0;
};

}  // namespace vesk::web
