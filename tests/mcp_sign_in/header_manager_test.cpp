#include "host/logging.hpp"
#include "mcp_protocol/access_token.hpp"
#include "mcp_protocol/context.hpp"
#include "mcp_sign_in/header_manager.hpp"
#include "web/request.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vesk::mcp_sign_in {
namespace {

HeaderMap map(caller_key::HeaderPairs entries) { return HeaderMap(std::move(entries)); }

TEST(HeaderManagerTest, ColonJoinedKeyIsSplitAtTheFirstColon) {
  struct Case {
    const char* name;
    caller_key::HeaderPairs in;
    caller_key::HeaderPairs out;
  };
  const Case cases[] = {
      {"key and token", {{"X-Api-Key", "abc:tok"}}, {{"X-Api-Key", "abc"}, {"Authorization", "Bearer tok"}}},
      {"later colons stay in the token", {{"x-api-key", "abc:tok:more"}},
       {{"x-api-key", "abc"}, {"Authorization", "Bearer tok:more"}}},
      {"leading colon: empty key", {{"X-Api-Key", ":tok"}}, {{"X-Api-Key", ""}, {"Authorization", "Bearer tok"}}},
      {"trailing colon: empty token", {{"X-Api-Key", "abc:"}}, {{"X-Api-Key", "abc"}, {"Authorization", "Bearer "}}},
      {"an authorization header in any case is kept and none added",
       {{"x-api-key", "abc:tok"}, {"authorization", "Bearer other"}},
       {{"x-api-key", "abc"}, {"authorization", "Bearer other"}}},
      {"no colon: unchanged", {{"X-Api-Key", "abc"}}, {{"X-Api-Key", "abc"}}},
      {"only the first key entry counts", {{"x-api-key", "a"}, {"X-API-KEY", "b:tok"}},
       {{"x-api-key", "a"}, {"X-API-KEY", "b:tok"}}},
      {"no key at all", {{"Accept", "x"}}, {{"Accept", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderMap in = map(c.in);
    EXPECT_EQ(process_colon_separated_api_key(in), map(c.out));
    EXPECT_EQ(in, map(c.in));  // the input is never changed
  }
}

TEST(HeaderManagerTest, ApiKeyPresenceAndSnakeCaseNames) {
  EXPECT_FALSE(has_api_key(map({})));
  EXPECT_FALSE(has_api_key(map({{"X-Api-Key", ""}})));
  EXPECT_TRUE(has_api_key(map({{"x-api-key", ""}, {"X-Api-Key", "k"}})));

  EXPECT_EQ(to_snake_case_header_dict(map({{" Content-Type ", "json"}, {"X-Api-Key", "a"}, {"x-api-key", "b"},
                                           {"-edge-", "e"}})),
            map({{"content_type", "json"}, {"x_api_key", "b"}, {"_edge_", "e"}}));
}

// Mints fixed platform headers, or fails with a message.
class FakeMapper final : public TokenMapper {
 public:
  HeaderMap mint_headers(const mcp_protocol::AccessToken&) override {
    ++calls;
    if (fail) throw std::runtime_error("e-mail domain not allowed");
    return map({{"X-Api-Key", "minted-key"}, {"Authorization", "Bearer minted"}});
  }
  bool fail = false;
  int calls = 0;
};

class EnsureHeadersTest : public ::testing::Test {
 protected:
  std::shared_ptr<mcp_protocol::AccessToken> token_ = [] {
    auto t = std::make_shared<mcp_protocol::AccessToken>();
    t->token = "google-token";
    return t;
  }();
  std::shared_ptr<FakeMapper> mapper_ = std::make_shared<FakeMapper>();
  VeskHeaderManager manager_{mapper_};
  web::Request request_;
  mcp_protocol::Context ctx_{&request_, token_};
  host::LogCapture logs_;
};

TEST_F(EnsureHeadersTest, NothingToGoOnLogsAndGivesAnEmptyMapThatIsKept) {
  VeskHeaderManager without_mapper;
  const HeaderMap headers = without_mapper.ensure_headers(std::nullopt, nullptr, &ctx_, &request_);
  EXPECT_TRUE(headers.empty());
  EXPECT_TRUE(logs_.contains("Unable to mint VESK headers; headers remain unchanged"));
  EXPECT_NE(ctx_.find_state(VESK_HEADERS_STATE_KEY), nullptr);
  EXPECT_TRUE(request_.state.contains(std::string(VESK_HEADERS_STATE_KEY)));
}

TEST_F(EnsureHeadersTest, SignedInCallerWithoutKeyGetsMintedHeadersAfterItsOwn) {
  const HeaderMap headers =
      manager_.ensure_headers(map({{"authorization", "Bearer google-token"}}), token_.get(), &ctx_, &request_);
  EXPECT_EQ(headers, map({{"authorization", "Bearer google-token"},
                          {"X-Api-Key", "minted-key"},
                          {"Authorization", "Bearer minted"}}));
  EXPECT_TRUE(logs_.contains("Minted VESK headers for OAuth session"));
  // Kept in all three stores, so the next call of this request mints nothing.
  EXPECT_EQ(HeaderMap::from_json(token_->claims.at(VESK_HEADERS_STATE_KEY).as_object()), headers);
  EXPECT_EQ(manager_.ensure_headers(std::nullopt, token_.get(), &ctx_, &request_), headers);
  EXPECT_EQ(mapper_->calls, 1);
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(line.find("minted-key"), std::string::npos) << line;
    EXPECT_EQ(line.find("google-token"), std::string::npos) << line;
  }
}

TEST_F(EnsureHeadersTest, TokenStoreWinsAndEmptyStoresCountAsNothing) {
  token_->claims[VESK_HEADERS_STATE_KEY] = map({{"X-Api-Key", "from-token"}}).to_json();
  ctx_.set_state(std::string(VESK_HEADERS_STATE_KEY), map({{"X-Api-Key", "from-context"}}));
  EXPECT_EQ(manager_.ensure_headers(map({{"X-Api-Key", "own"}}), token_.get(), &ctx_, &request_),
            map({{"X-Api-Key", "from-token"}}));

  token_->claims[VESK_HEADERS_STATE_KEY] = json::Object{};
  EXPECT_EQ(manager_.ensure_headers(map({{"X-Api-Key", "own"}}), token_.get(), &ctx_, &request_),
            map({{"X-Api-Key", "from-context"}}));
  EXPECT_EQ(mapper_->calls, 0);
}

TEST_F(EnsureHeadersTest, WithoutCacheNothingIsReadOrKeptAndEveryCallMints) {
  token_->claims[VESK_HEADERS_STATE_KEY] = map({{"X-Api-Key", "from-token"}}).to_json();
  const auto first = manager_.ensure_headers(std::nullopt, token_.get(), &ctx_, &request_, false);
  const auto second = manager_.ensure_headers(std::nullopt, token_.get(), &ctx_, &request_, false);
  EXPECT_EQ(first, second);
  EXPECT_EQ(*first.find("X-Api-Key"), "minted-key");
  EXPECT_EQ(mapper_->calls, 2);
  EXPECT_EQ(ctx_.find_state(VESK_HEADERS_STATE_KEY), nullptr);
  EXPECT_FALSE(request_.state.contains(std::string(VESK_HEADERS_STATE_KEY)));
}

TEST_F(EnsureHeadersTest, ColonJoinedKeyNeedsNoMintingAndAnEmptyKeyPartDoes) {
  EXPECT_EQ(manager_.ensure_headers(map({{"x-api-key", "k:t"}}), token_.get(), nullptr, nullptr, false),
            map({{"x-api-key", "k"}, {"Authorization", "Bearer t"}}));
  EXPECT_EQ(mapper_->calls, 0);
  (void)manager_.ensure_headers(map({{"x-api-key", ":t"}}), token_.get(), nullptr, nullptr, false);
  EXPECT_EQ(mapper_->calls, 1);
}

TEST_F(EnsureHeadersTest, FailingMapperIsLoggedAndTheCallGoesOn) {
  mapper_->fail = true;
  const auto headers = manager_.ensure_headers(map({{"Accept", "a"}}), token_.get(), nullptr, nullptr, false);
  EXPECT_EQ(headers, map({{"Accept", "a"}}));
  const auto lines = logs_.lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[0].find("Failed to mint VESK headers: e-mail domain not allowed"), std::string::npos);
  EXPECT_NE(lines[1].find("Unable to mint VESK headers; headers remain unchanged"), std::string::npos);
}

}  // namespace
}  // namespace vesk::mcp_sign_in
