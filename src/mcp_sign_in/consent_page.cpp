#include "mcp_sign_in/consent_page.hpp"

namespace vesk::mcp_sign_in {

std::string html_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&#x27;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string render_consent_page(const ConsentPage& page) {
  std::string scopes;
  for (const auto& scope : page.scopes) scopes += "<li>" + html_escape(scope) + "</li>";
  if (scopes.empty()) scopes = "<li>(none)</li>";
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<title>Authorize application</title></head><body>"
         "<h1>Authorize application</h1>"
         "<p>The application <strong>" +
         html_escape(page.client_name) +
         "</strong> asks to use your account through Google sign-in.</p>"
         "<p>After you approve, you will be sent back to <code>" +
         html_escape(page.redirect_uri) +
         "</code>.</p>"
         "<p>Requested scopes:</p><ul>" +
         scopes +
         "</ul>"
         "<form method=\"post\" action=\"" +
         html_escape(page.action) +
         "\">"
         "<input type=\"hidden\" name=\"txn_id\" value=\"" +
         html_escape(page.txn_id) +
         "\">"
         "<input type=\"hidden\" name=\"csrf_token\" value=\"" +
         html_escape(page.csrf_token) +
         "\">"
         "<button type=\"submit\" name=\"action\" value=\"approve\">Approve</button> "
         "<button type=\"submit\" name=\"action\" value=\"deny\">Deny</button>"
         "</form></body></html>\n";
}

}  // namespace vesk::mcp_sign_in
