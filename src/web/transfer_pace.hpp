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

// Of what an answer's peer acknowledged since a look, what counts for the
// time it is given to read it: a reader whose receive buffer grew large
// while it read fast has its window open again a large bunch at a time once
// it slows down (a sixteenth of its buffer), and is on its pace between two
// of them at the rate, while one that stops is still cut within about eight
// and a half minutes of its last bunch.
inline constexpr std::uint64_t kLargestBunchJudged = 256 * 1024;

// What `bytes` an answer's peer acknowledged take to read at half the rate
// above, of kLargestBunchJudged at most.
[[nodiscard]] inline std::chrono::milliseconds time_to_read(std::uint64_t bytes) {
  return std::chrono::milliseconds(std::min(bytes, kLargestBunchJudged) * 2000 / kSlowestTransferBytesPerSecond);
}

// A receiver whose buffer is full tells its sender nothing more until it
// has read enough to open its window again: a whole segment at least (64
// KiB, the loopback's), and, where its segments are small beside what each
// costs its buffer, about all it holds. Seen here: a reader at 1 KiB a
// second whose usual buffer took 124 KB acknowledged nothing more for 64 s
// with the loopback's segments, and for 125 s with 1.4 KB ones. So a reader
// at the rate may go as long as reading what its buffer took takes without
// acknowledging anything, and no sender can tell it from one that reads
// nothing until then.
//
// Of what `filled` its receive buffer took at once before its reader read
// anything, what a reader at the rate may read before it acknowledges more,
// for the time its answer waits on it (and no more than kLargestBunchJudged):
// it is never cut while it may be reading.
[[nodiscard]] inline std::uint64_t read_before_window_opens(std::uint64_t filled) {
  return std::min(filled, kLargestBunchJudged);
}

// Of the same, what keeps it on its pace at the cap: what a small buffer
// takes (a 4 KiB one), however large its own. What a large buffer took is
// no reading: a reader that has acknowledged nothing since is behind once a
// small buffer's reader at the rate would have had to acknowledge more,
// whatever it took before, and is among those whose slot makes room; it is
// still given its time to read (read_before_window_opens) before it is cut.
// Readers that take the usual buffer's fill and then read nothing, opened
// again every half minute, would otherwise keep every slot on their pace
// for most of their lives.
inline constexpr std::uint64_t kFillJudgedAtCap = 4 * 1024;
[[nodiscard]] inline std::uint64_t fill_judged_at_cap(std::uint64_t filled) {
  return std::min(filled, kFillJudgedAtCap);
}

// Until when an answer's reader is on its pace, as BodyPace says it of a
// body, and until when it may be reading though it acknowledges nothing
// more: judged by the bytes of the connection's answers' bodies its peer
// acknowledged (in its receive buffer or read), never by what our kernel
// queued for it, and never framing (an answer's head, a stream's chunk
// lines). Acknowledged bytes are progress, never credit for later: a
// reader is on its pace only for as long as a reader at the rate above
// would go without acknowledging more, so one that acknowledges nothing
// while bytes wait for it is behind within a bounded time of its last
// acknowledgement, whatever it took before.
//
// What the peer's receive buffer takes at the answer's start, before its
// reader reads anything (all the looks of the grace find, or the first look
// that finds any), says nothing of its reading: it keeps the reader on its
// pace, from the look before the one that found it (the answer's start,
// for the first), for what a small buffer's fill takes to read at the rate
// (fill_judged_at_cap) and the grace, about 8 s, however late it is looked
// at; and lets it read on, uncut, from the look that found it, for what
// reading all of it takes at the rate (read_before_window_opens) and the
// grace: about 129 s for the usual buffer's 128 000 B. Each later bunch is its window opening again as its
// reader reads, and keeps it on its pace for what that bunch takes to read
// at half the rate (time_to_read) and the grace, and reading for as long
// as that, or as the most its buffer took at once takes at the rate (its
// reader may be only at the start of it), from the look before, since the bytes may have come any time since (so a reader
// looked at seldom gains nothing by it) and the next opening comes about as
// far after it: a reader at the rate is on its pace at every look however
// seldom it is looked at. A look buys no more than its own time: what
// earlier looks bought is never added to it.
//
// An answer (or a stream's piece) begun while bytes of the connection's
// earlier answers still wait in the kernel for the peer goes on with the
// pace its reader had: the peer acknowledging those is its reader reading,
// for this answer as for the one before (a client pipelining its requests).
// One begun with all earlier bytes acknowledged starts anew, and what was
// acknowledged before buys it nothing.
class ReaderPace {
 public:
  using Clock = BodyPace::Clock;

  // An answer (or a stream's piece) begins at `now`. Of the body bytes of
  // the connection's earlier answers, `acknowledged` were acknowledged by
  // the peer then, of `handed` handed to the kernel.
  void start(Clock::time_point now, std::uint64_t acknowledged, std::uint64_t handed) {
    credited_ = std::max(credited_, acknowledged);
    looked_at_ = std::max(looked_at_, now);
    const Clock::time_point grace_ends = now + BodyPace::kBehindPaceGrace;
    if (credited_ < handed) {
      // Its reader is still taking the earlier answers' bytes: no new window
      // fills, and its pace goes on.
      on_pace_until_ = std::max(on_pace_until_, grace_ends);
      reading_until_ = std::max(reading_until_, grace_ends);
      filling_ = false;
      return;
    }
    on_pace_until_ = grace_ends;
    reading_until_ = grace_ends;
    fill_ends_ = grace_ends;
    filled_ = 0;
    filling_ = true;
  }

  // A look at `now` finds `acknowledged` body bytes of the connection's
  // answers acknowledged by the peer, all told.
  void acknowledged(std::uint64_t acknowledged, Clock::time_point now) {
    const Clock::time_point since = looked_at_;
    looked_at_ = std::max(looked_at_, now);
    // Once the grace is over, what the buffer took is all in: what a look
    // finds past it is a bunch, unless no look found any fill before.
    if (now > fill_ends_ && filled_ > 0) filling_ = false;
    if (acknowledged <= credited_) return;
    const std::uint64_t bunch = acknowledged - credited_;
    credited_ = acknowledged;
    const auto grace = BodyPace::kBehindPaceGrace;
    if (filling_) {
      filled_ += bunch;
      buffer_ = std::max(buffer_, filled_);
      // At the cap from the look before, as a bunch: its reader may have
      // had it since then. Its time to read, from this look.
      on_pace_until_ = std::max(on_pace_until_, since + at_the_rate(fill_judged_at_cap(filled_)) + grace);
      reading_until_ = std::max(reading_until_, now + at_the_rate(read_before_window_opens(filled_)) + grace);
      return;
    }
    on_pace_until_ = std::max(on_pace_until_, since + time_to_read(bunch) + grace);
    // Its buffer may hold as much as it ever took at once, which its reader
    // at the rate reads before its window opens again.
    buffer_ = std::max(buffer_, bunch);
    reading_until_ = std::max({reading_until_, on_pace_until_,
                               since + at_the_rate(read_before_window_opens(buffer_)) + grace});
  }

  // Until when its reader is on its pace, for the cap.
  [[nodiscard]] Clock::time_point on_pace_until() const { return on_pace_until_; }
  // Until when its reader may be reading what it took, acknowledging
  // nothing more, for its write time: never before it is on its pace until.
  [[nodiscard]] Clock::time_point reading_until() const { return reading_until_; }

 private:
  // What `bytes` take to read at the rate.
  [[nodiscard]] static std::chrono::milliseconds at_the_rate(std::uint64_t bytes) {
    return std::chrono::milliseconds(bytes * 1000 / kSlowestTransferBytesPerSecond);
  }

  Clock::time_point on_pace_until_{};
  Clock::time_point reading_until_{};
  std::uint64_t credited_ = 0;      // body bytes acknowledged that bought time already
  Clock::time_point looked_at_{};  // the last look (or the answer's start)
  // What the peer's receive buffer took at the answer's start, found by the
  // looks until `fill_ends_` or by the first look to find any.
  bool filling_ = false;
  std::uint64_t filled_ = 0;
  Clock::time_point fill_ends_{};
  // The most the peer's receive buffer took at once: a fill, or a bunch.
  std::uint64_t buffer_ = 0;
};

}  // namespace vesk::web
