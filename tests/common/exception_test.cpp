#include "common/exception.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk::common {
namespace {

TEST(IntegrationErrors, MessagesAndStatuses) {
  struct Case {
    const char* name;
    host::VeskException error;
    const char* message;
    int status;
  };
  const Case kCases[] = {
      {"callback", OAuth2CallbackException(VeskOAuth2ErrorEnum::CANCELLED_ERROR, "https://app/cb"),
       "OAuth2 callback error: VeskOAuth2ErrorEnum.CANCELLED_ERROR", 302},
      {"state", InvalidOAuth2StateException(), "invalid_request", 400},
      {"exists", IntegrationExistsException("github", "octocat"),
       "Integration conflict: Account octocat is already exists on github integration. To reintegrate, please "
       "remove old integration first.",
       409},
      {"missing default", IntegrationDoesNotExistException("github"),
       "Integration does not exist: No DEFAULT account found on github. Please integrate first.", 404},
      {"missing absent", IntegrationDoesNotExistException("github", std::nullopt),
       "Integration does not exist: No account is linked to github. Please integrate first.", 404},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.status_code(), c.status);
    EXPECT_TRUE(c.error.extra_info().is_null());
  }
}

TEST(IntegrationErrors, CallbackErrorCarriesTheCodeValueAndUrl) {
  const OAuth2CallbackException duplicate(VeskOAuth2ErrorEnum::USER_DUPLICATE_ERROR, "https://app/cb?x=1");
  EXPECT_EQ(duplicate.error(), "duplicate_user_error");
  EXPECT_EQ(duplicate.callback_url(), "https://app/cb?x=1");
  EXPECT_EQ(OAuth2CallbackException(VeskOAuth2ErrorEnum::CANCELLED_ERROR, "").error(), "cancelled_error");
  EXPECT_EQ(OAuth2CallbackException(VeskOAuth2ErrorEnum::INTEGRATION_ERROR, "").error(), "integration_error");
}

}  // namespace
}  // namespace vesk::common
