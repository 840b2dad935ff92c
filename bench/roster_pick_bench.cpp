// What the connection cap's pick costs when every connection is held: 17 500
// connections waiting on their peer (the default cap), 1 000 readers on
// their pace waiting before 16 500 bodies behind theirs, as an attacker
// would order them. Each pick must find the furthest behind of all, so its
// cost must not grow with how many wait before it; and every wait a
// connection starts or ends (each of its reads) pays the index's upkeep.
//
//   bench_roster_pick_bench   (ns per pick, and per wait ended and begun again)

#include "web/connection_roster.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace {

using vesk::web::http_transport::Connection;
using vesk::web::http_transport::ConnectionRoster;
using vesk::web::http_transport::RosterPlace;
using Clock = ConnectionRoster::Clock;
using std::chrono::seconds;

constexpr std::size_t kHeld = 17500;
constexpr std::size_t kOnPaceInFront = 1000;
const Clock::time_point kNow = Clock::time_point{} + std::chrono::hours(1);

// The default cap's worth of places waiting on their peer, each standing
// for a connection by a pointer that is never followed.
struct HeldCap {
  std::vector<std::unique_ptr<RosterPlace>> places;
  std::vector<std::shared_ptr<int>> owners;
  std::vector<std::shared_ptr<Connection>> connections;
  ConnectionRoster roster;

  HeldCap() {
    for (std::size_t i = 0; i < kHeld; ++i) {
      places.push_back(std::make_unique<RosterPlace>());
      owners.push_back(std::make_shared<int>(0));
      connections.emplace_back(owners.back(), reinterpret_cast<Connection*>(owners.back().get()));
      places.back()->belongs_to(connections.back());
      // Readers on their pace for minutes first, then bodies behind theirs
      // by up to a minute.
      const auto behind = static_cast<long>(i % 60);
      places.back()->on_pace_until(i < kOnPaceInFront ? kNow + seconds(300) : kNow - seconds(behind));
      roster.waits_on_peer(*places.back());
    }
  }
};

void BM_PickAtTheDefaultCap(benchmark::State& state) {
  auto held = std::make_unique<HeldCap>();
  for (auto _ : state) {
    ConnectionRoster::Picked picked = held->roster.pick(kNow);
    if (!picked.connection) {
      // Every body behind was picked: the cap is held anew.
      state.PauseTiming();
      held = std::make_unique<HeldCap>();
      state.ResumeTiming();
      picked = held->roster.pick(kNow);
    }
    benchmark::DoNotOptimize(picked);
  }
}
BENCHMARK(BM_PickAtTheDefaultCap);

// A connection's bytes came and it waits again, on its pace a little later.
void BM_WaitEndedAndBegunAtTheDefaultCap(benchmark::State& state) {
  HeldCap held;
  std::size_t next = 0;
  long later = 0;
  for (auto _ : state) {
    RosterPlace& place = *held.places[next];
    benchmark::DoNotOptimize(held.roster.wait_over(place));
    place.on_pace_until(kNow + seconds(++later % 600));
    held.roster.waits_on_peer(place);
    next = (next + 7919) % kHeld;
  }
}
BENCHMARK(BM_WaitEndedAndBegunAtTheDefaultCap);

}  // namespace
