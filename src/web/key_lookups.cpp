#include "web/key_lookups.hpp"

#include "host/runtime/executor.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/verified_keys.hpp"
#include "host/runtime/work_context.hpp"
#include "host/runtime/work_limits.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vesk::web::http_transport {

struct KeyLookups::State {
  using Clock = std::chrono::steady_clock;

  host::runtime::ThreadMutex mutex;
  // The names being checked, each with the heads waiting for its verdict.
  std::unordered_map<std::string, std::vector<Done>> under_way VESK_GUARDED_BY(mutex);
  // Names the check refused (a hash of each, never the name), and until when
  // they are not looked up again.
  std::unordered_map<std::uint64_t, Clock::time_point> refused VESK_GUARDED_BY(mutex);

  static std::uint64_t hash_of(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

  // Whether `key` was refused lately; one refused longer ago is forgotten.
  bool refused_lately(std::string_view key, Clock::time_point now) VESK_REQUIRES(mutex) {
    const auto it = refused.find(hash_of(key));
    if (it == refused.end()) return false;
    if (now < it->second) return true;
    refused.erase(it);
    return false;
  }

  // The check of `key` is done: the heads that waited for it, told by the
  // caller. What it found is kept under the lock a head asking about the
  // key takes: such a head either joins this check or finds its verdict.
  std::vector<Done> ended(const std::string& key, bool verified, bool refused_now) {
    std::lock_guard lock(mutex);
    if (verified) {
      host::runtime::remember_verified_key(key);
    } else if (refused_now) {
      host::runtime::forget_verified_key(key);
      // Bounded: forgotten all at once, as the store's kept answers are.
      if (refused.size() >= kRefusedKept) refused.clear();
      refused[hash_of(key)] = Clock::now() + kRefusedFor;
    }
    std::vector<Done> waiting;
    if (const auto it = under_way.find(key); it != under_way.end()) {
      waiting = std::move(it->second);
      under_way.erase(it);
    }
    return waiting;
  }
};

KeyLookups::KeyLookups() : state_(std::make_shared<State>()) {}

KeyLookups::~KeyLookups() = default;

KeyLookups::Asked KeyLookups::ask(std::string_view key, const std::shared_ptr<const KeyCheck>& check,
                                  host::runtime::Executor& executor, Done done) {
  if (key.empty() || !check || !*check) return Asked::not_checked;
  std::string name(key);
  {
    std::lock_guard lock(state_->mutex);
    if (host::runtime::verified_lately(name)) return Asked::verified_lately;
    if (state_->refused_lately(name, State::Clock::now())) return Asked::not_checked;
    if (const auto it = state_->under_way.find(name); it != state_->under_way.end()) {
      it->second.push_back(std::move(done));
      return Asked::waits;
    }
    if (state_->under_way.size() >= kAtOnce) return Asked::not_checked;
    state_->under_way[name].push_back(std::move(done));
  }
  const bool queued = executor.try_run_after_handler([state = state_, check, name] {
    bool verified = false;
    bool answered = false;
    try {
      // A job of no request: it gets a request's time, as a route's check
      // does, so a store that does not answer cannot hold its heads longer.
      const host::runtime::ContextScope scope(
          host::runtime::current_context().with_time(host::runtime::work_limits().request_timeout));
      verified = (*check)(name);
      answered = true;
    } catch (...) {
      // The store failed, or the time ran out: nothing is known of the key,
      // and its heads are held as any name's; its route's check says more.
    }
    for (Done& waiting : state->ended(name, verified, answered && !verified)) waiting(verified);
  });
  // No room to check it: the heads waiting, this one too, are told it did not verify.
  if (!queued) {
    for (Done& waiting : state_->ended(name, false, false)) waiting(false);
  }
  return Asked::waits;
}

}  // namespace vesk::web::http_transport
