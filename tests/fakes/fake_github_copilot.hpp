#pragma once
// A loopback stand-in for the Copilot billing endpoints of the GitHub REST API,
// answering under its real address (remap kHost to it). Like GitHub it refuses
// a request without a User-Agent (403), wants "Authorization: Bearer <token>"
// (401 "Bad credentials" otherwise), refuses an "X-GitHub-Api-Version" it
// does not know (400) and a media type that is not GitHub's (415), and reads
// the organisation from the path as one percent-decoded segment, so a name
// that was not encoded lands on another path (404):
//
//   POST   /orgs/{org}/copilot/billing/selected_users  {"selected_usernames": [...]}
//                                    -> 201 {"seats_created": newly seated}
//   DELETE /orgs/{org}/copilot/billing/selected_users  the same body
//                                    -> 200 {"seats_cancelled": seats removed}
//   GET    /orgs/{org}/copilot/billing/seats?page&per_page  (defaults 1 and 30, per_page up to 100)
//                                    -> {"total_seats", "seats": [{"assignee": {"login"}, ...}]}
//
// An unknown organisation is 404; a body without a list of names, or a name
// that is not a member of the organisation, 422.

#include "fakes/fake_server.hpp"
#include "json/json.hpp"

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::fakes {

class FakeGithubCopilot {
 public:
  static constexpr const char* kHost = "api.github.com";
  static constexpr const char* kApiVersion = "2022-11-28";

  explicit FakeGithubCopilot(std::string token);

  [[nodiscard]] FakeServer& server() noexcept { return server_; }
  // "api.github.com=<this server>"
  [[nodiscard]] std::string remap_entry() const { return server_.remap_entry(kHost); }

  // An organisation with Copilot enabled; `members` may be seated.
  void add_organization(const std::string& name, std::vector<std::string> members);
  // The logins holding a seat, in the order they were seated.
  [[nodiscard]] std::vector<std::string> seats(const std::string& organization) const;

 private:
  struct Organization {
    std::vector<std::string> members;
    std::vector<std::string> seated;
  };

  Reply handle(const RecordedRequest& request);
  Reply change_seats(Organization& organization, const RecordedRequest& request, bool add);
  Reply list_seats(const Organization& organization, const RecordedRequest& request);

  std::string token_;
  mutable std::mutex mutex_;
  std::map<std::string, Organization> organizations_;
  FakeServer server_;  // last: its handlers use the members above
};

}  // namespace vesk::fakes
