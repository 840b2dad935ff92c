#pragma once
// One web request as routes and middleware see it. The transport (or the
// in-process client) fills it; routing fills `path_params` and, below a mount,
// moves the consumed prefix from `path` to `root_path`.

#include "host/runtime/permit.hpp"
#include "host/runtime/verified_owner.hpp"
#include "web/headers.hpp"
#include "web/params.hpp"

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace vesk::web {

struct Request {
  std::string method;        // upper case: "GET", "POST", ...
  std::string path;          // percent-decoded, below the mount prefix of the serving app
  std::string root_path;     // percent-decoded prefixes of the mounts above the serving app
  std::string query_string;  // raw, without '?'
  Params query_params;
  Headers headers;
  std::string body;
  Params path_params;
  std::string scheme = "http";
  std::string remote_address;
  int remote_port = 0;
  std::string request_id;
  // What the route's head check verified about the caller, when the
  // transport ran it before reading the body (RouteOptions::head_check): the
  // route takes it instead of checking the same head again.
  std::any verified;
  // Whom the checks the route ran verified (the key, then its user), made by
  // the route's edge when it checks the caller: the transport holds the
  // route's answer against it. Null: the route verified nobody, and the
  // answer counts against whom the transport knew.
  std::shared_ptr<host::runtime::VerifiedOwner> verified_owner;
  // What `body` holds of the memory budget, lent by the transport while the
  // route runs (null: nothing counted): a route done with the body's text
  // gives back its room with it (give_back_body).
  host::runtime::Permit* body_room = nullptr;
  // Set once give_back_body let go of the body's room but for its route's
  // stack, which the transport lets go of once the route returns.
  bool body_given_back = false;
  // Values middleware and dependencies keep for the rest of this request.
  std::map<std::string, std::any> state;

  // Frees the body's text and its room in the budget, but its route's stack's.
  void give_back_body() noexcept;

  // scheme://host + root_path + "/", the host from the Host header.
  [[nodiscard]] std::string base_url() const;
  // The Cookie header's pairs; a repeated name keeps its last value.
  [[nodiscard]] std::map<std::string, std::string> cookies() const;
  // The lower-cased media type of Content-Type, "" when absent.
  [[nodiscard]] std::string media_type() const;
};

// A request for `method` and a raw request target ("/p%20a?x=1"): path decoded,
// query kept raw and parsed. A missing request id gets a fresh one.
[[nodiscard]] Request make_request(std::string method, std::string_view target, Headers headers = {},
                                   std::string body = {});

// A short random id that names one request in log lines.
[[nodiscard]] std::string new_request_id();

}  // namespace vesk::web
