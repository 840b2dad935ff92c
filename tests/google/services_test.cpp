#include "google/services/base.hpp"

#include <gtest/gtest.h>

namespace vesk::google::services {
namespace {

TEST(FilterNoneParams, DropsOnlyTopLevelNullsAndKeepsOrder) {
  struct Case {
    const char* in;
    const char* out;
  };
  constexpr Case kCases[]{
      {"{}", "{}"},
      {R"({"pageToken":null,"userKey":"u"})", R"({"userKey":"u"})"},
      {R"({"a":"","b":0,"c":false,"d":[],"e":{},"f":{"g":null},"h":null,"i":1})",
       R"({"a":"","b":0,"c":false,"d":[],"e":{},"f":{"g":null},"i":1})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    const json::Object params = json::parse(c.in).as_object();
    EXPECT_EQ(json::dump(GoogleServiceBase::filter_none_params(params)), c.out);
    EXPECT_EQ(json::dump(params), json::dump(json::parse(c.in))) << "the caller's map is unchanged";
  }
}

}  // namespace
}  // namespace vesk::google::services
