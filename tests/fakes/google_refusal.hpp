#pragma once
// The check a fake's refusal table makes: the answer is Google's 400 for a
// payload it cannot bind, as its JSON APIs write it.

#include "json/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vesk::fakes {

// {"error": {"code": 400, "message": `message`, "status": "INVALID_ARGUMENT",
// "details": [{"@type": "...google.rpc.BadRequest", "fieldViolations":
// [{"description": `message`}]}]}} with status 400.
inline ::testing::AssertionResult is_invalid_payload(int status, const std::string& body, std::string_view message) {
  if (status != 400) return ::testing::AssertionFailure() << "status " << status << ": " << body;
  try {
    const json::Value document = json::parse(body);
    const json::Value& error = document.at("error");
    const json::Value& violation = error.at("details").at(0);
    const json::Value expected(message);
    if (error.at("code") == 400 && error.at("status") == "INVALID_ARGUMENT" && error.at("message") == expected &&
        violation.at("@type") == "type.googleapis.com/google.rpc.BadRequest" &&
        violation.at("fieldViolations").at(0).at("description") == expected) {
      return ::testing::AssertionSuccess();
    }
  } catch (const std::exception&) {
  }
  return ::testing::AssertionFailure() << "not Google's refusal with \"" << message << "\": " << body;
}

// The message of Google's refusal of an unknown query parameter or body member.
inline std::string unknown_param_message(std::string_view name) {
  const std::string text(name);
  return "Invalid JSON payload received. Unknown name \"" + text + "\": Cannot bind query parameter. Field '" + text +
         "' could not be found in request message.";
}
inline std::string unknown_member_message(std::string_view name) {
  return "Invalid JSON payload received. Unknown name \"" + std::string(name) + "\": Cannot find field.";
}

}  // namespace vesk::fakes
