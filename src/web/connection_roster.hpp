#pragma once
// The connections that bring least, from which the listener closes one when
// every connection is taken and another comes, as servers under a connection
// limit reuse idle ones. First those of an address or network that wasted a
// slot lately (WastedSlots, known here: a network marked while its
// connections are open marks them too), judged without the grace the paces
// give: one waiting for a request none of which has come, the longest
// waiting first, else the one furthest behind its pace. Then the others:
// one waiting for a request, the longest waiting first, passing over one
// whose bytes wait in its socket for a busy socket share to read them; then,
// of all those waiting on their peer to move what they move (the rest of a
// head, a body's bytes, an answer's reader), the one furthest behind its
// pace (BodyPace::on_pace_until, ReaderPace), found in an index ordered by
// that time, so a pick costs the same however many wait and whatever order
// their bytes came in. So a kept-alive connection of a network that wasted
// nothing outlasts what a network re-opening every connection the server
// closes holds; a verified key's never goes for a newcomer (which has no
// key verified yet, and is answered instead) nor for work no check verified,
// and for a verified key's work only last of all, once no connection without
// a verified key that brings nothing is left. One on its pace is never picked, and a connection doing
// anything else (a route running, a head being checked, a body's piece on
// its way to disk) is in no list. Private to the HTTP transport.

#include "host/runtime/mutex.hpp"
#include "host/runtime/thread_safety.hpp"
#include "web/transfer_pace.hpp"
#include "web/wasted_slots.hpp"

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vesk::web::http_transport {

class Connection;

// How far past the time it is given a pick judges who is behind its pace:
// nothing in a server. Only tests set it, to see at once who will be behind
// later rather than wait for it (a reader's first bunch keeps it on its pace
// for minutes).
inline std::atomic<std::chrono::steady_clock::rep> pick_looks_ahead{0};

// What the peer of `socket` has sent that the server has yet to read.
[[nodiscard]] std::size_t unread_in(int socket) noexcept;

// One connection's place in the roster. What it holds is the roster's,
// touched under the roster's lock, but for what the connection publishes as
// its bytes move: the time what it moves is on its pace until, and what its
// answers handed the kernel.
class RosterPlace {
 public:
  using Clock = std::chrono::steady_clock;

  RosterPlace() = default;
  RosterPlace(const RosterPlace&) = delete;
  RosterPlace& operator=(const RosterPlace&) = delete;

  // The connection this place is of, for the listener to close it, and its
  // socket, for the roster to ask the kernel what its peer acknowledged (-1:
  // none to ask); set before it first waits. Its socket stays open while the
  // place is in a list: the connection forgets its place before it closes it.
  void belongs_to(std::weak_ptr<Connection> connection, int socket = -1) {
    connection_ = std::move(connection);
    socket_ = socket;
  }
  // What the connection's peer moved of what it moves now (a head, a body)
  // keeps it on its pace until `until`. Published while the place waits in
  // no list.
  void on_pace_until(Clock::time_point until) noexcept {
    on_pace_until_.store(until.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // The connection's answers: `bytes` more went to the kernel, then of them
  // `body_bytes` of an answer's body (neither its head nor a stream's
  // framing). From whichever thread sends, one at a time.
  void handed_to_kernel(std::uint64_t bytes) noexcept { written_.fetch_add(bytes, std::memory_order_release); }
  void body_handed_to_kernel(std::uint64_t body_bytes) noexcept {
    body_written_.fetch_add(body_bytes, std::memory_order_release);
  }
  // Body bytes of the connection's answers handed to the kernel so far.
  [[nodiscard]] std::uint64_t body_handed() const noexcept { return body_written_.load(std::memory_order_acquire); }
  // An answer (or a stream's piece) begins at `now`: its reader is on its
  // pace for the grace, or as it was when bytes of earlier answers still
  // wait in the kernel for the peer (ReaderPace::start), whose acknowledging
  // them from then on counts as this answer's reading. Asks the kernel what
  // the peer acknowledged so far (body_acknowledged), and answers it: what
  // was acknowledged before the answer began buys it nothing. While the
  // place waits in no list.
  std::uint64_t answer_starts(Clock::time_point now) noexcept;
  // Until when the connection last published it is on its pace.
  [[nodiscard]] Clock::time_point published_pace() const noexcept;
  // Of the body bytes of the connection's answers, as many as its peer can
  // have acknowledged by now: all handed to the kernel but what the kernel
  // still holds unacknowledged (framing among those counted as body, so
  // framing never counts as acknowledged). Nullopt when the kernel does not say.
  [[nodiscard]] std::optional<std::uint64_t> body_acknowledged() const noexcept;
  // Whether bytes its peer sent wait in its socket unread: a request that
  // came, which a busy socket share has yet to read.
  [[nodiscard]] bool bytes_unread() const noexcept { return unread() > 0; }
  // How many (unread_in).
  [[nodiscard]] std::size_t unread() const noexcept { return unread_in(socket_); }
  // Picked below the cap while it waited for a request none of which had
  // come, just made or kept alive, however long it had waited: its request
  // may be on its way (a caller told to try again after a Retry-After sends
  // it on the same connection once that is up), and one that meets a close
  // is lost to its caller, who cannot tell whether it ran, so its peer is
  // told to come back (answered 503) rather than cut. Set before the pick
  // lets go of it, so a wait_over() that finds it picked sees it.
  [[nodiscard]] bool told_to_come_back() const noexcept { return told_to_come_back_.load(std::memory_order_acquire); }

 private:
  friend class ConnectionRoster;
  enum class Waits : unsigned char { nothing, request, peer };

  // When the roster judges it behind its pace: what it published, less
  // the grace when judged without it.
  [[nodiscard]] Clock::rep judged_until() const noexcept;

  boost::intrusive::list_member_hook<> idle_hook_;
  boost::intrusive::set_member_hook<> peer_hook_;
  // Among those turned away past the cap: on trial, its head still coming,
  // or lingering after its 503.
  boost::intrusive::list_member_hook<> away_hook_;
  // Among the places of its network still judged with the grace, so that
  // its network wasting a slot takes the grace from them all.
  boost::intrusive::list_member_hook<> network_hook_;
  std::string network_;  // address_network_key of its peer, while linked by network_hook_
  Waits waits_ = Waits::nothing;
  bool reads_ = false;   // waits on an answer's reader: judged by what its peer acknowledged
  bool picked_ = false;  // the listener picked it to close: it never waits in a list again
  bool graceless_ = false;  // its address or network wasted a slot: judged without the grace
  bool keyed_ = false;      // a check verified a client key on it
  bool on_trial_ = false;   // past the cap until its key is verified: waits in no list
  // Which list of those turned away its away_hook_ links it in, if any;
  // `left`: it left its room past the cap to a newcomer, and joins none
  // again (its head may come in, or its 503 be sent, after it was picked).
  enum class Away : unsigned char { none, trial, heading, lingering, left };
  Away away_in_ = Away::none;
  Clock::rep key_ = 0;  // judged_until() when last looked at: its place in the index
  Clock::time_point idle_since_{};  // since when it waits for a request, while it does
  std::weak_ptr<Connection> connection_;
  int socket_ = -1;
  std::atomic<bool> told_to_come_back_{false};
  std::atomic<Clock::rep> on_pace_until_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> body_written_{0};
  // The answer's reader's pace: the connection's while the place waits in
  // no list, the roster's (under its lock) while it waits in one.
  ReaderPace reader_pace_;
};

class ConnectionRoster {
 public:
  using Clock = RosterPlace::Clock;

  // A connection picked to close, and what it was doing.
  struct Picked {
    std::shared_ptr<Connection> connection;
    bool was_idle = false;  // waiting for a request; else the furthest behind its pace
    // Its slot was wasted: behind its pace, or of a network that wasted one
    // lately and waiting for a request, so that a network re-opening what
    // the server closes never earns its grace back by it. Its closer tells
    // slot_wasted (a trusted proxy's, never: its callers wasted it).
    bool wasted = false;
    // Waiting for a request, picked below the cap: told to come back with
    // a 503 rather than closed (RosterPlace::told_to_come_back).
    bool told = false;
  };

  ConnectionRoster() = default;
  ~ConnectionRoster();
  ConnectionRoster(const ConnectionRoster&) = delete;
  ConnectionRoster& operator=(const ConnectionRoster&) = delete;

  // The connection of `place` came from the peer at `address` (as the
  // socket gave it) at `now`. Judged without the grace from then on when
  // that address or its network wasted a slot within
  // WastedSlots::kRemembered, or when its network wastes one while it is
  // open. Before it first waits.
  void comes_from(RosterPlace& place, std::string_view address, Clock::time_point now) VESK_EXCLUDES(mutex_);
  // The peer at `address` wasted a slot at `now` (never call it for a
  // trusted proxy's: its callers wasted it): its next connections, and those
  // of its network open now, are judged without the grace, and go first.
  void slot_wasted(std::string_view address, Clock::time_point now) VESK_EXCLUDES(mutex_);

  // The connection of `place` waits for a request none of which has come,
  // for its peer to move more of a head or a body, on its pace until the
  // time it published last, or for its answer's reader. Nothing when it was
  // picked already.
  void waits_for_request(RosterPlace& place) VESK_EXCLUDES(mutex_);
  void waits_on_peer(RosterPlace& place) VESK_EXCLUDES(mutex_);
  void waits_on_reader(RosterPlace& place) VESK_EXCLUDES(mutex_);
  // Its wait is over: bytes came. False when the listener picked it first:
  // its close is on its way, and it reads nothing more.
  [[nodiscard]] bool wait_over(RosterPlace& place) VESK_EXCLUDES(mutex_);
  // The connection closes: out of the roster for good. Whether the listener
  // had picked it.
  bool forget(RosterPlace& place) noexcept VESK_EXCLUDES(mutex_);
  // A look of the connection's own at its answer's reader found
  // `acknowledged` (RosterPlace::body_acknowledged) at `now`: until when
  // its reader may be reading, acknowledging nothing more, before it is cut
  // (ReaderPace::reading_until; its pace at the cap is the roster's).
  Clock::time_point reader_acknowledged(RosterPlace& place, std::uint64_t acknowledged, Clock::time_point now)
      VESK_EXCLUDES(mutex_);

  // Picks the connection that brings least at `now`, to close so another can
  // take its place: from then on it waits in no list and its wait_over() is
  // false, so it goes whatever it was about to do. In that order: one of an
  // address or network that wasted a slot lately (or while it was open)
  // waiting for a request, the longest first; of those, the one furthest
  // behind its pace judged without the grace; one of the others waiting
  // for a request, the longest first, but for one whose request came
  // unread (a few of those passed over a pick); the furthest behind its
  // pace of the others. Null when every connection brings more than that:
  // none waits for a request, and every one waiting on its peer is on its
  // pace. The marks it judges by are its own, so whatever needs room
  // (a connection, a descriptor, memory) can ask it; the caller counts
  // the one picked as leaving, closes it, and tells slot_wasted when
  // `wasted`.
  //
  // For a newcomer whose own address or network wasted a slot lately
  // (`among` marked), only the first two: a peer re-opening what the server
  // closes makes room only among those that waste slots as it does, never
  // by closing a connection of a network that wasted none. Below the cap,
  // for a caller's work (`among` settled), one waiting for a request once
  // it has waited kLongIdle with none of it come, a marked network's first,
  // then the furthest behind as pick takes them, and only past those one
  // that has waited less: a connection just made, whose request may be on
  // its way, goes only when nothing else brings as little. Every one
  // waiting for a request picked below the cap is told to come back
  // (RosterPlace::told_to_come_back) rather than cut. For work no check
  // verified (`among` idle: a keyed caller's head before its check among
  // it), the same but for those behind their pace, which may be bringing
  // all they can.
  enum class Among : unsigned char { all, marked, settled, idle };
  static constexpr std::chrono::milliseconds kLongIdle{500};
  [[nodiscard]] Picked pick(Clock::time_point now, Among among = Among::all) VESK_EXCLUDES(mutex_);
  // Whether the peer at `address`, or its network, wasted a slot lately.
  [[nodiscard]] bool wasted_lately(std::string_view address, Clock::time_point now) const VESK_EXCLUDES(mutex_);

  // A check verified a client key on the connection of `place`: it is no
  // longer among those a keyed newcomer's slot is taken from.
  void keyed(RosterPlace& place) noexcept VESK_EXCLUDES(mutex_);
  // The connection of `place` came past the cap, on trial until its route's
  // check verifies its key: it waits in no list meanwhile, so no one closes
  // it to make room (it holds none of the cap's slots). Before it first
  // waits; `admitted` ends the trial, once it holds a slot. Until its head
  // is in (`trial_head_in`), it is among those turned away that make room
  // past the cap (leaving_away_room).
  void on_trial(RosterPlace& place) VESK_EXCLUDES(mutex_);
  void trial_head_in(RosterPlace& place) VESK_EXCLUDES(mutex_);
  // The first bytes of its head came: among those on trial, it now goes
  // before any of which nothing came yet.
  void trial_head_started(RosterPlace& place) VESK_EXCLUDES(mutex_);
  void admitted(RosterPlace& place) VESK_EXCLUDES(mutex_);
  // Turned away past the cap, the connection of `place` is answered 503
  // and lingers to drain what its peer sends: among those that make room
  // past the cap, from the first of these calls on.
  void lingers_turned_away(RosterPlace& place) VESK_EXCLUDES(mutex_);
  // When the room past the cap (for connections answered 503 or on trial)
  // is full and a newcomer of a network that wasted nothing comes, whose
  // peer has sent `brought` bytes already: the connection turned away that
  // brings least, to go at once in its place. `trial`: of those on trial,
  // the one whose head has been coming longest, then the longest there of
  // which nothing was read: one whose peer sent nothing, or less than the
  // newcomer's (a head's first bytes, where the newcomer's whole request
  // came), never one that sent as much, a request a busy socket share has
  // yet to read. Else the one lingering longest after its 503, or, with
  // none, one on trial as before. It leaves those lists for good. Null
  // when none.
  [[nodiscard]] std::shared_ptr<Connection> leaving_away_room(bool trial, std::size_t brought = 0)
      VESK_EXCLUDES(mutex_);
  // For a newcomer whose client key was verified, when pick finds none:
  // the connection with no key verified on it that brings least, on its
  // pace or not, in the order pick takes them (a marked network's waiting
  // for a request, its furthest behind, the others' waiting for a request,
  // the others' furthest behind), of the first kMostLookedForKeyless
  // looked at. What a connection without a key holds is taken back before a
  // keyed caller is refused. Never `wasted`: it may have brought all it could.
  [[nodiscard]] Picked pick_keyless(Clock::time_point now) VESK_EXCLUDES(mutex_);

 private:
  // leaving_away_room's look at those on trial of which nothing was read:
  // of the first few, the one whose peer sent least, if nothing or less
  // than the newcomer's `brought`. Null when none.
  [[nodiscard]] RosterPlace* sent_least_on_trial(std::size_t brought) VESK_REQUIRES(mutex_);
  // pick's first part below the cap: of the first few waiting for a
  // request, one that has waited kLongIdle with nothing unread; told to
  // come back.
  [[nodiscard]] Picked long_idle(Clock::time_point now) VESK_REQUIRES(mutex_);
  // pick's last part below the cap: of the first few waiting for a
  // request, one with nothing unread, however short its wait, the longest
  // first; told to come back.
  [[nodiscard]] Picked young_idle() VESK_REQUIRES(mutex_);
  // After every other choice, a verified key's connection waiting for a
  // request: one that has waited kLongIdle, else one with nothing unread;
  // told to come back either way.
  [[nodiscard]] Picked keyed_idle(Clock::time_point now) VESK_REQUIRES(mutex_);

  using Idle = boost::intrusive::list<
      RosterPlace,
      boost::intrusive::member_hook<RosterPlace, boost::intrusive::list_member_hook<>, &RosterPlace::idle_hook_>>;
  // young_idle's look at one list: none when it holds no place to take;
  // else the one taken, or nobody when that one was going already.
  [[nodiscard]] std::optional<Picked> young_idle_in(Idle& idle) VESK_REQUIRES(mutex_);
  // The list a place waiting for a request is in, by what it is now.
  [[nodiscard]] Idle& idle_of(const RosterPlace& place) VESK_REQUIRES(mutex_);
  // Those judged without the grace come first in the index, each part
  // ordered by when each was last seen on its pace until.
  struct KeyOf {
    using type = std::pair<bool, Clock::rep>;
    type operator()(const RosterPlace& place) const noexcept { return {!place.graceless_, place.key_}; }
  };
  using OnPeer = boost::intrusive::multiset<
      RosterPlace,
      boost::intrusive::member_hook<RosterPlace, boost::intrusive::set_member_hook<>, &RosterPlace::peer_hook_>,
      boost::intrusive::key_of_value<KeyOf>>;
  // long_idle's look at one list; the one taken told to come back when `tell`
  // (below the cap).
  [[nodiscard]] Picked long_idle_in(Idle& idle, Clock::time_point now, bool tell) VESK_REQUIRES(mutex_);
  using Away = boost::intrusive::list<
      RosterPlace,
      boost::intrusive::member_hook<RosterPlace, boost::intrusive::list_member_hook<>, &RosterPlace::away_hook_>>;
  // The list `in` names.
  [[nodiscard]] Away& away_list(RosterPlace::Away in) VESK_REQUIRES(mutex_);
  using OfNetwork = boost::intrusive::list<
      RosterPlace,
      boost::intrusive::member_hook<RosterPlace, boost::intrusive::list_member_hook<>, &RosterPlace::network_hook_>>;

  // Places looked at again for one pick at most: each whose reader
  // acknowledged more since it was last looked at, or whose connection
  // published a later pace meanwhile, takes its new place in the index. A
  // bound, so a pick under the lock every accept takes stays short however
  // many moved on; each looked at is placed right for the picks after.
  static constexpr std::size_t kMostLookedAgain = 64;
  // Connections waiting for a request looked at for one pick at most.
  static constexpr std::size_t kMostIdleLooked = 8;
  static constexpr std::size_t kMostLookedForKeyless = 256;

  void enter(RosterPlace& place, RosterPlace::Waits waits, bool reads) VESK_EXCLUDES(mutex_);
  // Into the list or the part of the index it waits in.
  void join(RosterPlace& place, RosterPlace::Waits waits, bool reads) VESK_REQUIRES(mutex_);
  void leave(RosterPlace& place) VESK_REQUIRES(mutex_);
  // From now on `place` is judged without the grace, wherever it waits.
  void lose_grace(RosterPlace& place) VESK_REQUIRES(mutex_);
  // The connection of `place`, picked: it waits in no list again. Null
  // when it is already going (its last owner let go, and it has yet to
  // forget its place): it frees its room anyway.
  std::shared_ptr<Connection> take(RosterPlace& place) VESK_REQUIRES(mutex_);
  // The connection furthest behind its pace by `due` of those judged
  // without the grace (`graceless`) or of the others, looking again at no
  // more than kMostLookedAgain in all (`looked_again`) for one pick. Null
  // when none of them is behind.
  std::shared_ptr<Connection> furthest_behind(bool graceless, Clock::time_point now, Clock::rep due,
                                              std::size_t& looked_again) VESK_REQUIRES(mutex_);
  // Credits what the reader of `place` acknowledged by now, asking the kernel.
  void look_at_reader(RosterPlace& place, Clock::time_point now) VESK_REQUIRES(mutex_);
  // Credits its reader with `acknowledged` found at `now`.
  void credit_reader(RosterPlace& place, std::uint64_t acknowledged, Clock::time_point now) VESK_REQUIRES(mutex_);
  // A place in the index takes its place by what it is judged by now.
  void place_again(RosterPlace& place) VESK_REQUIRES(mutex_);

  mutable host::runtime::ThreadMutex mutex_;
  // Waiting for a request, the longest waiting first: of an address or
  // network that wasted a slot, the others, and those a check verified a
  // client key on, whatever their network: a verified key's kept-alive
  // connection between its requests makes room only once no connection
  // without one is left that brings nothing.
  Idle idle_graceless_ VESK_GUARDED_BY(mutex_);
  Idle idle_ VESK_GUARDED_BY(mutex_);
  Idle idle_keyed_ VESK_GUARDED_BY(mutex_);
  OnPeer on_peer_ VESK_GUARDED_BY(mutex_);  // waiting on their peer: KeyOf
  // Turned away past the cap, the first there first: on trial with their
  // heads to come, and lingering after their 503.
  Away trials_ VESK_GUARDED_BY(mutex_);   // nothing of their heads came yet
  Away heading_ VESK_GUARDED_BY(mutex_);  // their heads began to come
  Away lingering_ VESK_GUARDED_BY(mutex_);
  void join_away(RosterPlace& place, RosterPlace::Away in) VESK_REQUIRES(mutex_);
  // Out of whichever of those it is in.
  void leave_away(RosterPlace& place) VESK_REQUIRES(mutex_);
  // Out of those lists for good: it left its room to a newcomer.
  void leave_for_good(RosterPlace& place) VESK_REQUIRES(mutex_);
  // The places still judged with the grace, by their network.
  std::unordered_map<std::string, OfNetwork> with_grace_ VESK_GUARDED_BY(mutex_);
  WastedSlots wasted_ VESK_GUARDED_BY(mutex_);
};

// How long a connection waits for a request, none of it come, before the
// roster counts it long idle: ConnectionRoster::kLongIdle in a server. Only
// tests change it, to keep connections just made however slow the machine.
inline std::atomic<std::chrono::steady_clock::rep> long_idle_after{
    std::chrono::steady_clock::duration(ConnectionRoster::kLongIdle).count()};

}  // namespace vesk::web::http_transport
