#pragma once
// Repository issue and pull-request listings of the fake GitHub, filtered,
// sorted and paged the way GitHub does it (state, since, creator, assignee,
// labels, milestone, sort, direction; 100 per page at most, Link "next").
// Tests may slow every listing down or hold one repository's listing.

#include "fakes/fake_github.hpp"
#include "json/json.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::fakes {

class FakeGithubListings {
 public:
  // Registers its routes on `github`'s server; `github` must outlive it.
  explicit FakeGithubListings(FakeGithub& github);
  ~FakeGithubListings();
  FakeGithubListings(const FakeGithubListings&) = delete;
  FakeGithubListings& operator=(const FakeGithubListings&) = delete;

  // The raw REST items of "owner/name"'s issues (pull requests included, as
  // GitHub lists them) or pulls.
  void seed_issues(const std::string& repository, json::Array items);
  void seed_pulls(const std::string& repository, json::Array items);
  // Every listing answers after `delay` (waited outside any lock).
  void set_delay(std::chrono::milliseconds delay);
  // Listings of `repository` wait until FakeServer::release().
  void hold(const std::string& repository);
  // Listing requests of `repository` so far.
  [[nodiscard]] std::size_t requests_for(const std::string& repository) const;
  // True once `count` listing requests of `repository` have arrived; false
  // if `timeout` ran out first.
  [[nodiscard]] bool wait_for_requests_for(const std::string& repository, std::size_t count,
                                           std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeServer* server_;
};

}  // namespace vesk::fakes
