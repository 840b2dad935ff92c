#include "host/runtime/fan_out.hpp"

#include "host/runtime/executor.hpp"
#include "host/runtime/mutex.hpp"
#include "host/runtime/semaphore.hpp"
#include "host/runtime/work_context.hpp"
#include "host/runtime/work_limits.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace vesk::host::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// The permits of one credential, shared by every fan-out that names it while
// any does.
ThreadMutex g_credentials_mutex;

struct CredentialPermits {
  explicit CredentialPermits(std::size_t count) : permits(count) {}
  Semaphore permits;
  std::size_t users VESK_GUARDED_BY(g_credentials_mutex) = 0;
};

std::unordered_map<std::string, std::shared_ptr<CredentialPermits>> g_credentials VESK_GUARDED_BY(g_credentials_mutex);

std::shared_ptr<CredentialPermits> enter_credential(const std::string& key, std::size_t count) {
  std::lock_guard lock(g_credentials_mutex);
  auto& entry = g_credentials[key];
  if (!entry) entry = std::make_shared<CredentialPermits>(count);
  ++entry->users;
  return entry;
}

void leave_credential(const std::string& key) {
  std::lock_guard lock(g_credentials_mutex);
  const auto it = g_credentials.find(key);
  if (it != g_credentials.end() && --it->second->users == 0) g_credentials.erase(it);
}

// Tries `fn` until it succeeds, fails for good, or the requester leaves.
void retry_when_asked(const std::function<void()>& fn, const RetryAfter& retry_after, const WorkLimits& limits) {
  const auto requester = current_requester();
  for (int attempt = 1;; ++attempt) {
    stop_if_requester_left();
    std::exception_ptr failure;
    try {
      fn();
      return;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!retry_after || attempt >= limits.retry_attempts) std::rethrow_exception(failure);
    const auto wait = retry_after(failure, attempt);
    // A negative ask is no wait the service could mean: like one too long, it
    // is its refusal, never leave to call again at once. Compared before any
    // arithmetic, so a huge ask cannot overflow into a short one.
    if (!wait || wait->count() < 0 || *wait > limits.retry_wait_limit) std::rethrow_exception(failure);
    const auto until = Clock::now() + *wait;
    if (requester && requester->deadline().before(until)) std::rethrow_exception(failure);
    // A credential's permit stays taken: the service asked this credential to
    // slow down, so its other items wait as well.
    if (!pause_until(until, [&requester] { return requester && requester->stopped(); })) stop_if_requester_left();
  }
}

// One fan-out, shared with the helpers it hands to the executor. A helper
// touches `run_item` only for an index it claimed, and the fan-out does not
// return before every claimed index is done, so a helper that starts late
// finds nothing to claim and leaves.
struct Run {
  Run(std::size_t count, const std::function<void(std::size_t)>& run_item, const FanOutOptions& options,
      WorkContext context, WorkLimits limits)
      : count(count), run_item(run_item), options(options), context(std::move(context)), requester(*this->context.requester), limits(limits) {}

  const std::size_t count;
  const std::function<void(std::size_t)>& run_item;
  const FanOutOptions& options;
  // What every helper runs in: the fan-out's own context, whole.
  const WorkContext context;
  Requester& requester;
  const WorkLimits limits;
  std::shared_ptr<CredentialPermits> credential;

  ThreadMutex mutex;
  std::size_t next VESK_GUARDED_BY(mutex) = 0;
  std::size_t in_flight VESK_GUARDED_BY(mutex) = 0;
  bool closed VESK_GUARDED_BY(mutex) = false;  // no index is claimed any more
  bool failed VESK_GUARDED_BY(mutex) = false;
  std::vector<std::exception_ptr> errors;
  Semaphore all_done{0};  // released when the last claimed item of a closed run ends

  // The run's own state is looked at first: a helper starting after the run
  // is over must not ask a requester whose request has ended.
  [[nodiscard]] bool stopping() {
    {
      std::lock_guard lock(mutex);
      if (failed || closed || next >= count) return true;
    }
    return requester.stopped();
  }

  [[nodiscard]] std::optional<std::size_t> claim() {
    if (stopping()) return std::nullopt;
    std::lock_guard lock(mutex);
    if (failed || closed || next >= count) return std::nullopt;
    ++in_flight;
    return next++;
  }

  void finish(std::size_t index, std::exception_ptr error) {
    bool last = false;
    {
      std::lock_guard lock(mutex);
      if (error) {
        errors[index] = std::move(error);
        failed = true;
      }
      last = --in_flight == 0 && closed;
    }
    if (last) all_done.release();
  }

  void attempt(std::size_t index) {
    retry_when_asked([this, index] { run_item(index); }, options.retry_after, limits);
  }

  // Works through items until none is left for this helper. `reuse_permit`:
  // the fiber already holds a permit of the credential (an enclosing item).
  void work(bool reuse_permit) {
    for (;;) {
      const bool take = credential && !reuse_permit;
      if (take && !credential->permits.acquire([this] { return stopping(); })) return;
      const auto index = claim();
      if (!index) {
        if (take) credential->permits.release();
        return;
      }
      std::exception_ptr error;
      try {
        std::optional<HeldCredentialPermit> held;
        if (take) held.emplace(options.credential);
        attempt(*index);
      } catch (...) {
        error = std::current_exception();
      }
      if (take) credential->permits.release();
      finish(*index, std::move(error));
    }
  }
};

}  // namespace

void run_retrying_when_asked(const std::function<void()>& fn, const RetryAfter& retry_after) {
  retry_when_asked(fn, retry_after, work_limits());
}

void fan_out_indexes(Executor& executor, std::size_t count, const std::function<void(std::size_t)>& run_item,
                     const FanOutOptions& options) {
  stop_if_requester_left();
  if (count == 0) return;
  // The items run in the caller's context, whole: its requester bounds the
  // helpers of this fan-out and of every one nested in its items together.
  // Every edge opens one (the transport, the MCP app, the task runner, a
  // detached step); work that starts from none opens its own where it starts.
  WorkContext context = current_context();
  if (!context.requester) {
    throw std::logic_error("a fan-out runs for a requester: open a context where the work enters");
  }
  Requester& requester = *context.requester;
  const WorkLimits limits = work_limits();
  auto run = std::make_shared<Run>(count, run_item, options, std::move(context), limits);
  run->errors.resize(count);
  if (!options.credential.empty()) run->credential = enter_credential(options.credential, limits.per_credential);
  struct Leave {
    const std::string& key;
    ~Leave() {
      if (!key.empty()) leave_credential(key);
    }
  } leave{options.credential};

  const std::size_t helper_limit = limits.per_request > 0 ? limits.per_request - 1 : 0;
  for (std::size_t h = 0; h + 1 < count && requester.take_helper(helper_limit); ++h) {
    const bool queued = executor.try_submit([run] {
      {
        const ContextScope scope(run->context);
        run->work(false);
      }
      run->requester.return_helper();
    });
    if (!queued) {
      requester.return_helper();
      break;
    }
  }

  run->work(!options.credential.empty() && holds_credential_permit(options.credential));
  bool wait = false;
  bool all_claimed = true;
  {
    std::lock_guard lock(run->mutex);
    run->closed = true;
    wait = run->in_flight > 0;
    // Once closed, no helper claims another index.
    all_claimed = run->next >= count;
  }
  // Items under way end by themselves: each stops at its next outside call
  // once the requester has left.
  if (wait) (void)run->all_done.acquire({});
  for (auto& error : run->errors) {
    if (error) std::rethrow_exception(error);
  }
  // Only a requester that left ends a run with items never started.
  if (!all_claimed) stop_if_requester_left();
}

}  // namespace vesk::host::runtime
