#pragma once
// How long an outside call may wait when what it answers must still be acted
// on within the current work's time: a token call inside the detached step
// that stores its answer is the case. A provider may act on such a call
// (spend a refresh token, a code) whenever it answers, so the call waits as
// long as the step leaves room for what follows, not a fixed few seconds; and
// its own timeout ends before the step's time does, so a provider that never
// answers is reported as the outage it is rather than as work cut short.

#include <chrono>

namespace vesk::http {

// What a token call inside a renewal leaves of its step for storing the answer.
inline constexpr std::chrono::milliseconds kStoreReserve{5'000};
// What a code exchange leaves of an account link's step for looking the
// account up at the service and storing the link.
inline constexpr std::chrono::milliseconds kLinkReserve{15'000};

// What is left of the current work's time (inside a detached step, the
// step's) less `reserve`, but never less than half of what is left;
// `without_deadline` when the work has no deadline.
[[nodiscard]] std::chrono::milliseconds call_time_within_work(std::chrono::milliseconds reserve,
                                                              std::chrono::milliseconds without_deadline);

}  // namespace vesk::http
