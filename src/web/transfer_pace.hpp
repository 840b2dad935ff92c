#pragma once
// How long a body may keep arriving and an answer keep waiting on its
// reader, and whether either keeps its pace: judged by the bytes that moved
// lately, never by credit banked earlier. Plain arithmetic on the times it
// is given, kept apart from the sockets so it can be checked on its own.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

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
// body: judged by the bytes of the answer's body its peer acknowledged (in
// its receive buffer or read), never by what our kernel queued for it, and
// never framing (an answer's head, a stream's chunk lines). What a look
// finds acknowledged since the look before buys what reading that much
// takes (time_to_read) from that look before: the bytes may have come any
// time since, so a reader looked at seldom gains nothing by it. Each bunch
// but an answer's first also buys the grace a body has, for a peer's
// acknowledgements come late by as much as its reads do; the first is what
// the peer's receive buffer takes at once, before it reads anything, and
// buys what reading it takes and no more (the answer's start has the grace),
// so a peer that reads nothing holds its connection no longer than that. A look buys no more than its own time: what earlier
// looks bought is never added to it, so a peer whose receive window took a
// large bunch at once and then a little now and then is behind once the
// large one's time is up. A reader at the rate above is on its pace at
// every look however seldom it is looked at: whatever it acknowledged since
// the look before takes twice as long to read as has passed since. Judged
// by what each look finds rather than by windows as a body is: a peer's
// acknowledgements come as its receive window opens again, a bunch at a
// time, and a window of a body's kind would find a reader at the rate above
// behind between two bunches.
class ReaderPace {
 public:
  using Clock = BodyPace::Clock;

  // An answer (or a stream's piece) begins at `now`, `acknowledged_from`
  // body bytes of the connection's answers handed to the kernel before it:
  // what the peer acknowledges of those buys this one nothing.
  void start(Clock::time_point now, std::uint64_t acknowledged_from) {
    on_pace_until_ = now + BodyPace::kBehindPaceGrace;
    credited_ = std::max(credited_, acknowledged_from);
    looked_at_ = now;
    first_bunch_ = true;
  }
  // A look at `now` finds `acknowledged` body bytes of the connection's
  // answers acknowledged by the peer, all told.
  void acknowledged(std::uint64_t acknowledged, Clock::time_point now) {
    const Clock::time_point since = looked_at_;
    looked_at_ = std::max(looked_at_, now);
    if (acknowledged <= credited_) return;
    const std::uint64_t bunch = acknowledged - credited_;
    credited_ = acknowledged;
    const Clock::duration grace = std::exchange(first_bunch_, false) ? Clock::duration{} : BodyPace::kBehindPaceGrace;
    on_pace_until_ = std::max(on_pace_until_, since + time_to_read(bunch) + grace);
  }

  [[nodiscard]] Clock::time_point on_pace_until() const { return on_pace_until_; }

 private:
  Clock::time_point on_pace_until_{};
  std::uint64_t credited_ = 0;      // body bytes acknowledged that bought time already
  Clock::time_point looked_at_{};  // the last look (or the answer's start)
  bool first_bunch_ = true;        // none of the answer's body acknowledged yet
};

}  // namespace vesk::web
