#include "http/curl_multi.hpp"

#include "host/runtime/fiber.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/open_files_split.hpp"
#include "http/descriptor_wait_list.hpp"
#include "http/socket_loop.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vesk::http {
namespace {

using Clock = std::chrono::steady_clock;

// Transfers one multi handle takes at once, and the connections it keeps
// warm for the transfers after them. libcurl walks a multi's connections to
// the same service to find one to reuse, and all of them to find the oldest
// to close when its cache is full: with a few thousand in one multi those
// walks made each transfer cost time in proportion to all the others, so a
// loop spreads its transfers over multis of this size.
constexpr std::size_t kTransfersPerMulti = 64;
constexpr long kKeptConnectionsPerMulti = 64;
// A multi other than a loop's first that has had no transfer for this long
// is closed, and with it the connections it kept: what a burst opened is
// given back once the burst is over, as the service would close it anyway.
constexpr auto kIdleMultiLifetime = std::chrono::seconds(30);
// How long transfers waiting for a descriptor wait at most before the first
// of them tries again, when no transfer of the client ends meanwhile: the
// process frees descriptors elsewhere too (the server's own connections).
constexpr auto kDescriptorRetryPause = std::chrono::milliseconds(5);
// While transfers wait for the outbound share, a multi with nothing under way
// for this long is closed, the connections it kept given back for them. Not
// at once: a multi whose transfers all ended while the line was empty for a
// moment (the one in it trying again) is soon taken again, its connections
// warm. With the process out of descriptors it is closed at once.
constexpr auto kIdleMultiLifetimeWhileWaiting = std::chrono::milliseconds(50);

class TransferLoop;
struct Multi;

// The outbound sockets of every client of the process, in use or kept
// alive: counted where libcurl opens one (open_socket) and closes it
// (close_socket), which for a kept connection may be long after the client
// that opened it is gone, so the count outlives them all.
std::atomic<std::size_t>& outbound_sockets() {
  static std::atomic<std::size_t> open{0};
  return open;
}

// One more outbound socket counted while fewer than `share` are.
bool take_outbound(std::size_t share) {
  std::atomic<std::size_t>& open = outbound_sockets();
  std::size_t now = open.load(std::memory_order_relaxed);
  do {
    if (now >= share) return false;
  } while (!open.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
  return true;
}

void give_back_outbound() { outbound_sockets().fetch_sub(1, std::memory_order_relaxed); }

// The outbound sockets a client made now may hold: the outbound calls' part
// of the open-files limit (host::runtime::split_open_files), the same split
// the server's connection cap is taken from.
std::size_t outbound_share() {
  const std::optional<std::size_t> limit = host::runtime::open_files_limit();
  return limit ? host::runtime::split_open_files(*limit).outbound : std::numeric_limits<std::size_t>::max();
}

// One transfer: the waiting fiber's side, and what the loops keep of it.
struct Transfer {
  host::runtime::ThreadMutex mutex;
  host::runtime::Condition finished;
  bool done VESK_GUARDED_BY(mutex) = false;
  CURLcode code VESK_GUARDED_BY(mutex) = CURLE_OK;

  // Set by the fiber before the transfer is handed over; afterwards used by
  // one loop thread at a time (the wait list hands it from one to the next).
  CURL* easy = nullptr;
  TransferLoop* loop = nullptr;  // the loop it runs on now
  Clock::time_point deadline;
  DescriptorWaitList<Transfer*>::Place place = 0;  // 0 until it first waits for a descriptor
  bool starved = false;  // this try found no free descriptor
  bool out_of_descriptors = false;  // ... because the process had none, not just the outbound share
  bool woken = false;    // this try came from the wait list and has not opened a socket yet

  void finish(CURLcode result) {
    // Notified under the lock: the fiber may return, and this object go,
    // as soon as it sees `done`.
    std::lock_guard lock(mutex);
    code = result;
    done = true;
    finished.notify_all();
  }
};

Transfer& transfer_of(CURL* easy) {
  char* transfer = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
  return *reinterpret_cast<Transfer*>(transfer);
}

// Whether a transfer that ended with `result` failed only for want of a
// descriptor and may simply start again: it never had a connection, so not
// a byte of its request (nor of its body) went out.
bool starved_before_sending(CURL* easy, CURLcode result) {
  if (result != CURLE_COULDNT_CONNECT || !transfer_of(easy).starved) return false;
  long sent = 0;
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &sent);
  return sent == 0;
}

// Which multi handle each socket a loop watches belongs to, by socket number.
class SocketOwners {
 public:
  [[nodiscard]] Multi* of(curl_socket_t socket) const {
    const auto at = static_cast<std::size_t>(socket);
    return at < owners_.size() ? owners_[at] : nullptr;
  }
  void set(curl_socket_t socket, Multi* owner) {
    const auto at = static_cast<std::size_t>(socket);
    if (at >= owners_.size()) owners_.resize(std::max<std::size_t>(at + 1, owners_.size() * 2), nullptr);
    owners_[at] = owner;
  }
  // False, and nothing changed, when `socket` is not `owner`'s (any more).
  bool forget(curl_socket_t socket, const Multi* owner) {
    if (of(socket) != owner) return false;
    set(socket, nullptr);
    return true;
  }
  // Every socket `owner` still has, unwatched.
  void forget_all(const Multi* owner, SocketLoop& loop) {
    for (std::size_t at = 0; at < owners_.size(); ++at) {
      if (owners_[at] != owner) continue;
      owners_[at] = nullptr;
      loop.unwatch(static_cast<int>(at));
    }
  }

 private:
  std::vector<Multi*> owners_;
};

// One libcurl multi handle; everything but the constructor runs on its
// transfer loop's thread.
struct Multi {
  // `on_end` gets each transfer that ended, out of this multi again.
  // `kept`: how many idle connections it keeps (see TransferLoop::keep).
  Multi(SocketLoop& l, SocketOwners& o, long kept, std::function<void(Multi&, CURL*, CURLcode)> on_end)
      : loop(l), owners(o), multi(curl_multi_init()), ended(std::move(on_end)) {
    if (multi == nullptr) throw std::runtime_error("libcurl multi handle could not be created");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    keep(kept);
  }

  ~Multi() {
    curl_multi_cleanup(multi);
    owners.forget_all(this, loop);
  }

  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // libcurl counts the connections in use too: beyond `connections` in all,
  // a transfer that ends closes the oldest idle one (its own when no other is).
  void keep(long connections) { curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections); }

  void add(CURL* easy) {
    ++in_flight;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      --in_flight;
      ended(*this, easy, CURLE_FAILED_INIT);
    }
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* self_pointer, void* known) {
    auto* self = static_cast<Multi*>(self_pointer);
    if (what == CURL_POLL_REMOVE) {
      // libcurl does not always announce a socket it closes, and may announce
      // its removal only later: by then the number can be another multi's
      // socket, whose watch must stay.
      if (self->owners.forget(socket, self)) self->loop.unwatch(socket);
      return 0;
    }
    std::uint32_t events = 0;
    if ((what & CURL_POLL_IN) != 0) events |= EPOLLIN;
    if ((what & CURL_POLL_OUT) != 0) events |= EPOLLOUT;
    // libcurl marks the sockets it told us about, so a new one is added at
    // once rather than changed first.
    if (!self->loop.watch(socket, events, known == nullptr)) return -1;  // libcurl fails its transfers
    if (known == nullptr) curl_multi_assign(self->multi, socket, self);
    self->owners.set(socket, self);
    return 0;
  }

  // libcurl's one timer: the transfer loop wakes for it, and a new one
  // replaces the last.
  static int on_timer(CURLM*, long timeout_ms, void* self_pointer) {
    auto* self = static_cast<Multi*>(self_pointer);
    self->due.reset();
    if (timeout_ms >= 0) self->due = Clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }

  void ready(curl_socket_t socket, std::uint32_t events) {
    int select = 0;
    if ((events & (EPOLLIN | EPOLLHUP)) != 0) select |= CURL_CSELECT_IN;
    if ((events & EPOLLOUT) != 0) select |= CURL_CSELECT_OUT;
    if ((events & EPOLLERR) != 0) select |= CURL_CSELECT_ERR;
    act(socket, select);
  }

  void expire(Clock::time_point now) {
    if (!due || *due > now) return;
    due.reset();
    act(CURL_SOCKET_TIMEOUT, 0);
  }

  void act(curl_socket_t socket, int select) {
    int running = 0;
    curl_multi_socket_action(multi, socket, select, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
    }
  }

  void finish(CURL* easy, CURLcode result) {
    curl_multi_remove_handle(multi, easy);
    if (--in_flight == 0) idle_since = Clock::now();
    ended(*this, easy, result);
  }

  SocketLoop& loop;
  SocketOwners& owners;
  CURLM* multi;
  const std::function<void(Multi&, CURL*, CURLcode)> ended;
  std::size_t in_flight = 0;  // transfers added and not yet finished
  // Transfers of the wait list on their way to start here, where a transfer
  // that ended left its connection idle: the multi stays for them.
  std::size_t promised = 0;
  Clock::time_point idle_since = Clock::now();  // when in_flight last fell to 0
  std::optional<Clock::time_point> due;  // when libcurl wants its timeout action
};

// A loop thread and the multi handles it drives. The loop opens more multis
// as transfers outgrow the first, each holding at most kTransfersPerMulti, so
// no libcurl walk grows with the load, and each keeping the connections its
// transfers used: a transfer goes to the first multi with room, so the next
// burst finds its connections warm where the last one left them, as a proxy's
// pool of kept-alive upstream connections would.
//
// A transfer that found no socket to be had is not failed: it leaves its
// multi for the client's wait list, and starts again when one is likely
// free, whichever comes first: another transfer of the client ended, the one
// started before it did get a socket, or kDescriptorRetryPause passed.
//
// One to be had: the process's outbound sockets are held to their share of
// the open-files limit (outbound_share), so that calls out never take the
// descriptors the server's connection cap keeps for its callers; past the
// share a transfer waits as one that found no free descriptor. A share taken
// by transfers under way frees as they end, each leaving its connection idle
// in its multi: the first transfer in line starts again on that multi, and
// takes the connection as the next transfer to the same service would, so a
// burst past the share waits for connections rather than closing them and
// opening new ones. While any transfer waits, a multi with nothing under way
// for kIdleMultiLifetimeWhileWaiting is closed (the first too, made again for
// the next transfer): its idle connections would hold their sockets until a
// transfer of its own ended, and a transfer to another service would wait
// for them in vain.
//
// A transfer that found the process out of descriptors needs one that
// anything of the process may take: then the loops keep no idle connections
// to spare either, every multi keeping one at most, so each transfer that
// ends frees a descriptor, and a multi with nothing under way is closed at
// once (not the first), until no transfer waits any more.
class TransferLoop {
 public:
  // `loops`: every loop of the client, this one too, woken when a transfer
  // first waits for a descriptor so that they give back their idle ones.
  // `out_of_descriptors`: the client's, set while a transfer that found the
  // process out of descriptors may be waiting.
  // `outbound_share`: the outbound sockets the process's clients may hold
  // together before a transfer of this one waits as for a descriptor.
  TransferLoop(DescriptorWaitList<Transfer*>& waiting, const std::vector<std::unique_ptr<TransferLoop>>& loops,
               std::atomic<bool>& out_of_descriptors, std::size_t outbound_share)
      : waiting_(waiting),
        loops_(loops),
        out_of_descriptors_(out_of_descriptors),
        outbound_share_(outbound_share),
        thread_([this] { run(); }) {}

  // No transfer may be under way.
  ~TransferLoop() {
    loop_.post([this] { stopping_ = true; });
    thread_.join();
  }

  TransferLoop(const TransferLoop&) = delete;
  TransferLoop& operator=(const TransferLoop&) = delete;

  // `in_flight` counts the transfer here until it ends, wherever it is
  // started again: the count only guides the choice of a loop.
  void add(Transfer& transfer) {
    in_flight_.fetch_add(1, std::memory_order_relaxed);
    loop_.post([this, &transfer] { start(transfer); });
  }

  void finished() { in_flight_.fetch_sub(1, std::memory_order_relaxed); }

  [[nodiscard]] std::size_t in_flight() const noexcept { return in_flight_.load(std::memory_order_relaxed); }

  // On the loop's thread, as libcurl opens a socket for one of its transfers.
  [[nodiscard]] bool take_outbound_socket() const { return take_outbound(outbound_share_); }

  // On the loop's thread: the first transfer waiting for a descriptor
  // starts again, on this loop; on `where` (a multi of this loop a transfer
  // just left), kept for it, while that has room then. Never inside
  // libcurl's calls: the transfer is added to a multi later.
  void wake_first_waiting(Multi* where = nullptr) {
    if (const auto first = waiting_.take_first()) {
      if (where != nullptr) ++where->promised;
      loop_.post([this, transfer = *first, where] { restart(*transfer, where); });
    }
  }

 private:
  void run() {
    while (!stopping_) {
      for (const auto& ready : loop_.wait(next_due())) {
        if (Multi* owner = owners_.of(ready.socket)) {
          owner->ready(ready.socket, ready.events);
        } else {
          loop_.unwatch(ready.socket);  // left over from a multi that is gone
        }
      }
      const auto now = Clock::now();
      // By index: a transfer's end may post work, never add a multi here.
      for (std::size_t i = 0; i < multis_.size(); ++i) multis_[i]->expire(now);
      if (retry_due_ && *retry_due_ <= now) {
        retry_due_.reset();
        retry_waiting();
      }
      tend_kept_connections(now);
    }
    multis_.clear();
  }

  // When the loop must wake though no socket is ready: the nearest timer, or
  // when an idle multi is due to close.
  [[nodiscard]] std::optional<Clock::time_point> next_due() const {
    std::optional<Clock::time_point> next = retry_due_;
    auto nearer = [&next](Clock::time_point at) {
      if (!next || at < *next) next = at;
    };
    const bool waiting = !waiting_.empty();
    for (std::size_t i = 0; i < multis_.size(); ++i) {
      const Multi& multi = *multis_[i];
      if (multi.due) nearer(*multi.due);
      if (const auto lifetime = idle_lifetime(i, waiting)) nearer(multi.idle_since + *lifetime);
    }
    return next;
  }

  [[nodiscard]] long kept_per_multi() const noexcept {
    return out_of_descriptors_here_ ? 1L : kKeptConnectionsPerMulti;
  }

  // How long the multi at `index` stays once nothing is under way on it
  // (none: it stays): kIdleMultiLifetime, but for the first, which keeps
  // the connections of a lightly used client warm; while transfers wait for
  // the outbound share, kIdleMultiLifetimeWhileWaiting, the first too; while
  // the process is out of descriptors, none but the first, which made again
  // would want two descriptors for its wake-up pair.
  [[nodiscard]] std::optional<Clock::duration> idle_lifetime(std::size_t index, bool waiting) const {
    const Multi& multi = *multis_[index];
    if (multi.in_flight > 0 || multi.promised > 0) return std::nullopt;
    if (waiting && out_of_descriptors_here_) {
      if (index == 0) return std::nullopt;
      return Clock::duration::zero();
    }
    if (waiting) return kIdleMultiLifetimeWhileWaiting;
    if (index == 0) return std::nullopt;
    return kIdleMultiLifetime;
  }

  void tend_kept_connections(Clock::time_point now) {
    const bool waiting = !waiting_.empty();
    if (!waiting) out_of_descriptors_.store(false, std::memory_order_relaxed);
    if (const bool out = waiting && out_of_descriptors_.load(std::memory_order_relaxed);
        out != out_of_descriptors_here_) {
      out_of_descriptors_here_ = out;
      for (const auto& multi : multis_) multi->keep(kept_per_multi());
    }
    // From the back: a later multi has the fewer transfers to lose its place to.
    for (std::size_t i = multis_.size(); i-- > 0;) {
      const auto lifetime = idle_lifetime(i, waiting);
      if (lifetime && now - multis_[i]->idle_since >= *lifetime) {
        multis_.erase(multis_.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }

  // On `where` (kept for it) while it has room, else on the first with room.
  void start(Transfer& transfer, Multi* where = nullptr) {
    transfer.loop = this;
    transfer.starved = false;
    transfer.out_of_descriptors = false;
    if (where != nullptr) {
      --where->promised;
      if (where->in_flight < kTransfersPerMulti) {
        where->add(transfer.easy);
        return;
      }
    }
    multi_with_room().add(transfer.easy);
  }

  void ended(Multi& where, CURL* easy, CURLcode result) {
    Transfer& transfer = transfer_of(easy);
    if (starved_before_sending(easy, result)) {
      wait_for_descriptor(transfer);
      return;
    }
    transfer.finish(result);  // `transfer` may be gone from here on
    wake_first_waiting(&where);  // its connection, idle now, is there
  }

  void wait_for_descriptor(Transfer& transfer) {
    if (Clock::now() >= transfer.deadline) {
      transfer.finish(CURLE_OPERATION_TIMEDOUT);
      return;
    }
    if (transfer.place == 0) transfer.place = waiting_.next_place();
    // The other loops look again at once: a multi with nothing under way
    // closes, and, once the process is out of descriptors, idle connections go.
    bool look_again = waiting_.empty();
    if (transfer.out_of_descriptors && !out_of_descriptors_.exchange(true, std::memory_order_relaxed)) {
      look_again = true;
    }
    // From here on another loop may take it out of the list and post it back.
    waiting_.add(transfer.place, transfer.deadline, &transfer);
    arm_retry();
    if (look_again) {
      for (const auto& loop : loops_) loop->loop_.post([] {});
    }
  }

  // The time waited for a descriptor counts against the transfer's own limit.
  void restart(Transfer& transfer, Multi* where) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(transfer.deadline - Clock::now());
    if (left.count() <= 0) {
      transfer.finish(CURLE_OPERATION_TIMEDOUT);
      if (where != nullptr) --where->promised;
      wake_first_waiting(where);  // its turn passes on, and its place
      return;
    }
    curl_easy_setopt(transfer.easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    transfer.woken = true;
    start(transfer, where);
  }

  void arm_retry() {
    if (!retry_due_) retry_due_ = Clock::now() + kDescriptorRetryPause;
  }

  void retry_waiting() {
    for (Transfer* late : waiting_.take_expired(Clock::now())) late->finish(CURLE_OPERATION_TIMEDOUT);
    wake_first_waiting();
    if (!waiting_.empty()) arm_retry();
  }

  Multi& multi_with_room() {
    for (auto& multi : multis_) {
      if (multi->in_flight < kTransfersPerMulti) return *multi;
    }
    return *multis_.emplace_back(std::make_unique<Multi>(
        loop_, owners_, kept_per_multi(),
        [this](Multi& where, CURL* easy, CURLcode result) { ended(where, easy, result); }));
  }

  DescriptorWaitList<Transfer*>& waiting_;
  const std::vector<std::unique_ptr<TransferLoop>>& loops_;
  std::atomic<bool>& out_of_descriptors_;
  const std::size_t outbound_share_;
  SocketLoop loop_;
  // The rest is the loop thread's alone.
  SocketOwners owners_;
  std::vector<std::unique_ptr<Multi>> multis_;
  std::optional<Clock::time_point> retry_due_;
  // A transfer that found the process out of descriptors waited at the last look.
  bool out_of_descriptors_here_ = false;
  bool stopping_ = false;
  std::atomic<std::size_t> in_flight_{0};
  std::thread thread_;
};

// libcurl's own way of opening a socket, counted against the outbound
// share, noting a try that found no free descriptor (none left in the share,
// or none in the process).
curl_socket_t open_socket(void* data, curlsocktype, curl_sockaddr* address) {
  auto& transfer = *static_cast<Transfer*>(data);
  if (!transfer.loop->take_outbound_socket()) {
    transfer.starved = true;
    return CURL_SOCKET_BAD;
  }
  const curl_socket_t socket = ::socket(address->family, address->socktype, address->protocol);
  if (socket == CURL_SOCKET_BAD) {
    if (errno == EMFILE || errno == ENFILE) transfer.starved = transfer.out_of_descriptors = true;
    give_back_outbound();
  } else if (transfer.woken) {
    // There was one for this transfer: there may be one for the next in line.
    transfer.woken = false;
    transfer.loop->wake_first_waiting();
  }
  return socket;
}

// libcurl closes each socket open_socket gave it here, whichever transfer
// (or none, for a kept connection a multi drops) is then its user.
int close_socket(void*, curl_socket_t socket) {
  give_back_outbound();
  return ::close(socket);
}

}  // namespace

std::size_t outbound_sockets_open() noexcept { return outbound_sockets().load(std::memory_order_relaxed); }

struct CurlMulti::Impl {
  // Declared first, so they outlive the loops that use them.
  DescriptorWaitList<Transfer*> waiting;
  std::atomic<bool> out_of_descriptors{false};
  std::vector<std::unique_ptr<TransferLoop>> loops;
};

CurlMulti::CurlMulti() : impl_(std::make_unique<Impl>()) {
  const std::size_t count = std::max(1u, std::thread::hardware_concurrency() / 2);
  // As the server's connection cap, from the limit in force when the client is first used.
  const std::size_t share = outbound_share();
  // No loop looks at the others before a transfer has waited, so not while they are made.
  for (std::size_t i = 0; i < count; ++i) {
    impl_->loops.push_back(std::make_unique<TransferLoop>(impl_->waiting, impl_->loops, impl_->out_of_descriptors, share));
  }
}

CurlMulti::~CurlMulti() = default;

int CurlMulti::perform(void* easy, std::chrono::milliseconds timeout) {
  // The least busy loop, the first on a tie: a lightly used client sends
  // everything through the first loop and so finds its connections warm.
  TransferLoop* loop = impl_->loops.front().get();
  for (const auto& candidate : impl_->loops) {
    if (candidate->in_flight() < loop->in_flight()) loop = candidate.get();
  }
  Transfer transfer;
  transfer.easy = static_cast<CURL*>(easy);
  transfer.deadline = Clock::now() + timeout;
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
  loop->add(transfer);
  CURLcode code = CURLE_OK;
  {
    std::unique_lock lock(transfer.mutex);
    while (!transfer.done) transfer.finished.wait(lock);
    code = transfer.code;
  }
  loop->finished();
  return code;
}

}  // namespace vesk::http
