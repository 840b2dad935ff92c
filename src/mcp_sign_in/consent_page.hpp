#pragma once
// The page on which a signed-in user approves (or refuses) an MCP client
// before we send them on to Google. Without it any registered client could
// ride on a user's existing Google session and collect a code for itself.
// Every caller-given text is HTML-escaped; the form carries a CSRF token that
// must also come back in a cookie set with the page.

#include <string>
#include <string_view>
#include <vector>

namespace vesk::mcp_sign_in {

struct ConsentPage {
  std::string client_name;  // the client's registered name, or its id
  std::string redirect_uri;
  std::vector<std::string> scopes;
  std::string txn_id;
  std::string csrf_token;
  // Where the form posts: an absolute path at the server root.
  std::string action = "/consent/submit";
};

// `text` safe as HTML text or a double-quoted attribute value.
[[nodiscard]] std::string html_escape(std::string_view text);

[[nodiscard]] std::string render_consent_page(const ConsentPage& page);

}  // namespace vesk::mcp_sign_in
