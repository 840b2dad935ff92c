#pragma once
// A fake GitHub, an HTTP client aimed at it and a caller's credential, shared
// by the GitHub tests.

#include "credentials/bearer.hpp"
#include "fakes/fake_github.hpp"
#include "http/curl_client.hpp"
#include "http/upstream_remap.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vesk::github {

class GithubTest : public ::testing::Test {
 protected:
  GithubTest() : http(std::make_shared<http::CurlClient>(http::UpstreamRemap::parse(fake.remap()))) {
    fake.add_token("gho_ada", "ada");
  }

  fakes::FakeGithub fake;
  std::shared_ptr<http::CurlClient> http;
  credentials::BearerTokenAuthentication credential{"gho_ada"};
};

}  // namespace vesk::github
