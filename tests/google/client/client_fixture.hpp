#pragma once
// A fake Google and an HTTP client aimed at it, shared by the client tests.

#include "fakes/fake_google.hpp"
#include "http/curl_client.hpp"
#include "http/upstream_remap.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vesk::google::client {

class GoogleClientTest : public ::testing::Test {
 protected:
  GoogleClientTest() : http(std::make_shared<http::CurlClient>(http::UpstreamRemap::parse(fake.remap()))) {
    fake.add_account({.email = "ada@example.com", .name = "Ada Lovelace"});
  }

  // Requests to the fake at `path` so far.
  [[nodiscard]] std::size_t requests_to(std::string_view path) const {
    std::size_t count = 0;
    for (const auto& r : const_cast<fakes::FakeGoogle&>(fake).server().requests()) count += r.path == path;
    return count;
  }

  fakes::FakeGoogle fake;
  std::shared_ptr<http::CurlClient> http;
};

}  // namespace vesk::google::client
