#include "host/runtime/requester_scope.hpp"

#include "host/logging.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/memory_budget.hpp"
#include "host/runtime/work_in_flight.hpp"
#include "utils/process.hpp"

#include <algorithm>
#include <cstdint>

namespace vesk::host::runtime {
namespace {

// The state that follows a piece of work: the innermost scope and credential permit held
// by the running fiber (a thread_local would be read by whichever fiber its
// carrier runs next). Each points to the one it hides, so the locals hold no
// ownership and a fiber's next job starts with none.
FiberLocal& scope_local() {
  static FiberLocal local;
  return local;
}

FiberLocal& held_local() {
  static FiberLocal local;
  return local;
}

// Every child process started for a piece of work (a conversion, a local
// sandbox run) ends with that work's requester, whoever starts it: lane jobs
// run in their requester's scope, so the thread that starts the child sees it.
[[maybe_unused]] const bool children_run_for_their_requester = [] {
  utils::set_run_for_source([]() -> std::optional<utils::RunFor> {
    auto requester = current_requester();
    if (!requester) return std::nullopt;
    return utils::RunFor{[requester] { return requester->stopped(); },
                         [requester] { throw_requester_stopped(*requester); }};
  });
  return true;
}();

std::atomic<bool> g_all_work_cut{false};

RequesterScope* innermost_scope() { return reinterpret_cast<RequesterScope*>(scope_local().get()); }

HeldCredentialPermit* innermost_held() { return reinterpret_cast<HeldCredentialPermit*>(held_local().get()); }

// Every line logged while work runs names the request it is done for: the
// requester is carried into fan-out items, lane jobs and detached steps, so
// their lines name it too.
[[maybe_unused]] const bool log_lines_name_their_request = [] {
  read_request_id_with([]() -> std::string {
    const RequesterScope* scope = innermost_scope();
    return scope != nullptr ? scope->request_id() : std::string();
  });
  return true;
}();

}  // namespace

Requester::Requester(std::function<bool()> gone, Deadline deadline, std::string request_id, int socket,
                     std::function<DescriptorSlot()> socket_slot)
    : gone_(std::move(gone)),
      deadline_(deadline),
      request_id_(std::move(request_id)),
      socket_(socket),
      socket_slot_(std::move(socket_slot)) {}

Requester::~Requester() {
  if (operation_) end_work_in_flight(WorkKind::operation);
}

std::shared_ptr<Requester> Requester::operation(std::function<bool()> gone, Deadline deadline,
                                                std::string request_id, int socket,
                                                std::function<DescriptorSlot()> socket_slot) {
  auto requester =
      std::make_shared<Requester>(std::move(gone), deadline, std::move(request_id), socket, std::move(socket_slot));
  requester->operation_ = true;
  add_work_in_flight(WorkKind::operation);
  return requester;
}

std::shared_ptr<Requester> Requester::detached(Deadline deadline, std::string request_id) {
  auto requester = std::make_shared<Requester>(std::function<bool()>{}, deadline, std::move(request_id));
  requester->detached_ = true;
  return requester;
}

void cut_all_work() noexcept {
  g_all_work_cut.store(true);
  memory_budget().room_given_back();
}

bool all_work_cut() noexcept { return g_all_work_cut.load(std::memory_order_relaxed); }

bool Requester::hung_up() const {
  if (hung_up_.load()) return true;
  if (gone_ && gone_()) {
    hung_up_.store(true);
    return true;
  }
  return false;
}

StopReason Requester::stop_reason() const {
  // The clock first: asking whether the requester is gone may cost a system call.
  if (deadline_.passed()) return hung_up() ? StopReason::hung_up : StopReason::deadline;
  if (hung_up()) return StopReason::hung_up;
  if (!detached_ && all_work_cut()) return StopReason::shutdown;
  return StopReason::none;
}

bool Requester::take_helper(std::size_t limit) {
  std::size_t helpers = helpers_.load();
  while (helpers < limit) {
    if (helpers_.compare_exchange_weak(helpers, helpers + 1)) return true;
  }
  return false;
}

void Requester::return_helper() { helpers_.fetch_sub(1); }

std::shared_ptr<Requester> current_requester() {
  const RequesterScope* scope = innermost_scope();
  return scope != nullptr ? scope->requester_ : nullptr;
}

RequesterScope::RequesterScope(std::shared_ptr<Requester> requester) : requester_(std::move(requester)), previous_(innermost_scope()) {
  scope_local().set(reinterpret_cast<std::uintptr_t>(this));
}

RequesterScope::~RequesterScope() { scope_local().set(reinterpret_cast<std::uintptr_t>(previous_)); }

void throw_requester_stopped(const Requester& requester) {
  switch (requester.stop_reason()) {
    case StopReason::hung_up:
      throw RequesterStopped("The caller closed the connection; the work for it was stopped", StopReason::hung_up);
    case StopReason::shutdown:
      throw RequesterStopped("The server is shutting down; the work was stopped", StopReason::shutdown);
    default:
      throw RequesterStopped("The request's time ran out before its work was done", StopReason::deadline);
  }
}

void stop_if_requester_left() {
  const auto requester = current_requester();
  if (requester && requester->stopped()) throw_requester_stopped(*requester);
}

bool holds_credential_permit(const std::string& key) {
  for (const HeldCredentialPermit* held = innermost_held(); held != nullptr; held = held->previous_) {
    if (held->key_ == key) return true;
  }
  return false;
}

HeldCredentialPermit::HeldCredentialPermit(std::string key) : key_(std::move(key)), previous_(innermost_held()) {
  held_local().set(reinterpret_cast<std::uintptr_t>(this));
}

HeldCredentialPermit::~HeldCredentialPermit() { held_local().set(reinterpret_cast<std::uintptr_t>(previous_)); }

}  // namespace vesk::host::runtime
