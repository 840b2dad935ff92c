#pragma once
// Errors that GitHub reports inside a GraphQL answer, as one 400 error whose
// extra information lists them.

#include "host/errors.hpp"
#include "json/json.hpp"

#include <string>

namespace vesk::github {

class GraphQLError : public host::VeskException {
 public:
  explicit GraphQLError(std::string message, json::Value extra_dict = nullptr)
      : host::VeskException(std::move(message), 400, std::move(extra_dict)) {}
};

}  // namespace vesk::github
