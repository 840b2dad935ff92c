#pragma once
// The one way GitHub's GraphQL endpoint is called: one POST per query with the
// caller's credential, the document and its variables. Caller text travels in
// `variables`, never inside the document. No schema is fetched first: GitHub
// checks the document itself and reports what is wrong as errors.

#include "http/headers.hpp"
#include "http/retry.hpp"
#include "json/json.hpp"

#include <string_view>

namespace vesk::http {
class Client;
}
namespace vesk::credentials {
class AuthenticationScheme;
}

namespace vesk::github {

// Transport failures and 502/503/504 answers are sent again, this many times.
inline constexpr int kGraphqlRetries = 3;

// Headers of every GraphQL request: "Content-Type: application/json", then the
// credential's, then `custom_headers`, a later entry replacing an earlier one
// of the same name.
[[nodiscard]] http::Headers graphql_headers(const credentials::AuthenticationScheme& credential,
                                            const http::Headers& custom_headers = {});

// Throws GraphQLError (400) when `answer` reports errors: "Errors occurred
// while executing the query: " and GitHub's messages joined by "; " (the
// sentence ends in "." instead when no error has a message), with
// {"details": [{"message", "extensions"}...]}.
void handle_graphql_error(const json::Object& answer);

// Runs `query` with `variables` (an empty object when none) and answers the
// "data" member of the answer (an empty object when it has none). Throws
// GraphQLError for reported errors, GithubApiError for an error status after
// the retries, GithubRequestError for a time-out, a transport failure or an
// answer that is not a GraphQL result. Each exchange is limited to
// GRAPHQL_REQUEST_TIMEOUT.
[[nodiscard]] json::Object query_github_gql(http::Client& http, const credentials::AuthenticationScheme& credential,
                                            std::string_view query, const json::Object& variables = {},
                                            const http::Headers& headers = {},
                                            const http::Sleeper& sleeper = http::sleep_for);

}  // namespace vesk::github
