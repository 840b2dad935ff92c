#include "revezu/services/late_account_search.hpp"

#include "host/logging.hpp"
#include "host/runtime/detached_step.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/fiber.hpp"
#include "host/runtime/work_context.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

namespace vesk::revezu {
namespace {

constexpr std::string_view kSearching = "looking for the account of a link whose outcome is unknown";
// What one look's calls may take: a listing, and a deletion of what it lists.
constexpr std::chrono::seconds kLookTime{20};

std::shared_ptr<spdlog::logger> log() { return host::logger("revezu"); }

// Deletes every account ACI lists for `owner` of the app; how many it deleted.
std::size_t delete_accounts_of(AciClient& aci, const std::string& app_name, const std::string& owner) {
  std::size_t deleted = 0;
  for (const auto& account : aci.list_linked_accounts(owner, app_name)) {
    const json::Value* id = account.is_object() ? account.get_object().if_contains("id") : nullptr;
    if (id == nullptr || id->is_null()) continue;
    aci.delete_linked_account(id->is_string() ? std::string(id->get_string()) : json::dump(*id));
    ++deleted;
  }
  return deleted;
}

void search(AciClient& aci, const std::string& app_name, const std::string& owner, const LateAccountSearch& how) {
  const auto began = std::chrono::steady_clock::now();
  const host::runtime::Deadline until = host::runtime::current_context().deadline();
  std::chrono::milliseconds pause = how.first_pause;
  for (int look = 1;; ++look) {
    try {
      if (const std::size_t deleted = delete_accounts_of(aci, app_name, owner); deleted > 0) {
        log()->info("Deleted the {} account ACI made for the owner {} of a link answered as failed", app_name, owner);
        return;
      }
      if (std::chrono::steady_clock::now() - began >= how.settle) {
        log()->info("ACI made no {} account for the owner {} of a link answered as failed", app_name, owner);
        return;
      }
    } catch (const std::exception& e) {
      // Looked for again after the pause: the account stays until ACI lets it go.
      log()->warn("Looking for the {} account of the owner {} at ACI failed: {}", app_name, owner, e.what());
    }
    if (look >= how.looks || until.passed(std::chrono::steady_clock::now() + pause)) {
      log()->warn(
          "Gave up looking for the {} account of a link answered as failed after {} looks: any account ACI made "
          "for the owner {} is left there",
          app_name, look, owner);
      return;
    }
    host::runtime::sleep_for(pause);
    pause = std::min(pause * 2, how.longest_pause);
  }
}

}  // namespace

std::chrono::milliseconds LateAccountSearch::limit() const {
  std::chrono::milliseconds pauses{0};
  std::chrono::milliseconds pause = first_pause;
  for (int look = 1; look < looks; ++look) {
    pauses += pause;
    pause = std::min(pause * 2, longest_pause);
  }
  return std::max(pauses, settle) + std::max(looks, 1) * std::chrono::milliseconds(kLookTime);
}

bool link_may_have_made_account(const AciError& failure) {
  const int status = failure.upstream_status();
  // No answer: ACI may have acted on a request that went out.
  if (status == 0) return failure.request_sent();
  // An answer of success in a shape not understood: the account was made.
  if (status < 400) return true;
  // ACI refused it, or did not take it on.
  if (status < 500 || status == 503) return false;
  // ACI, or a gateway before it, failed on the way: perhaps after making it.
  return true;
}

void search_late_account(host::runtime::Executor& executor, AciClient aci, const std::string& app_name,
                         const std::string& owner, const LateAccountSearch& how) {
  log()->info("A link of {} failed without telling what ACI made; looking for an account of the owner {}", app_name,
              owner);
  // Begun here, so that a stopping process waits for it from now on, even
  // while it waits for a carrier.
  auto step = std::make_shared<const host::runtime::BegunDetachedStep>(kSearching, how.limit());
  // A full queue runs it here: the caller's answer comes late, but the
  // account is not forgotten.
  (void)executor.submit([step, aci = std::move(aci), app_name, owner, how]() mutable {
    try {
      step->run([&] { search(aci, app_name, owner, how); });
    } catch (...) {
      // Logged by the step.
    }
    // The step is over here, not whenever the executor lets go of the job.
    step.reset();
  });
}

}  // namespace vesk::revezu
