#include "handler/mcp/integration_tools.hpp"

#include "common/integration_routes.hpp"
#include "handler/header.hpp"
#include "handler/mcp/failure_text.hpp"
#include "mcp_sign_in/header_manager.hpp"
#include "handler/mcp/protocol/context.hpp"
#include "handler/mcp/protocol/server.hpp"
#include "handler/mcp/protocol/tool.hpp"
#include "host/errors.hpp"
#include "record/enum_type.hpp"
#include "record/record_type.hpp"
#include "record/validate.hpp"

#include <cctype>
#include <exception>
#include <optional>
#include <variant>

namespace vesk::handler::mcp {
namespace {

constexpr std::string_view kIndent4 = "    ";
constexpr std::string_view kIndent8 = "        ";

// A paragraph of the initiate description: a line feed, the text lines
// indented by twelve spaces (blank lines left empty), a line feed and eight
// spaces.
std::string paragraph(const std::vector<std::string_view>& lines) {
  std::string out = "\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    if (!lines[i].empty()) out += std::string(12, ' ') + std::string(lines[i]);
  }
  return out + "\n" + std::string(kIndent8);
}

const std::string& oauth2_paragraph() {
  static const std::string text = paragraph({
      "With OAuth2, this tool returns an authorization URL that the user must open",
      "to complete the authentication flow.",
      "",
      "When OAuth2 is available:",
      "- The agent MUST present the URL to the user and stop invoking other",
      "integration-dependent tools until authentication is completed.",
      "- If no explicit credentials or configuration are provided by the user,",
      "the agent MUST prioritize the OAuth2 flow over custom configurations.",
  });
  return text;
}

const std::string& custom_paragraph() {
  static const std::string text = paragraph({
      "With custom configurations, this tool exposes a schema that defines the",
      "required authentication parameters (for example, personal access tokens",
      "or API keys).",
      "",
      "When custom configuration is used:",
      "- The agent MUST prompt the user to provide values for all required",
      "fields in the schema.",
      "- The agent MUST NOT invoke other integration-dependent tools until",
      "valid custom credentials have been collected and the integration is",
      "successfully established.",
  });
  return text;
}

const std::string& scheme_type(const common::link_schemes::PluginAuthenticationScheme& scheme) {
  return std::visit([](const auto& s) -> const std::string& { return s.type(); }, scheme);
}

// Everything the two tools of one plugin share.
struct IntegrationTools {
  IntegrationOperations plugin;
  std::shared_ptr<const VeskHeaderManager> header_manager;
  record::EnumTypePtr auth_type_enum;
  record::RecordTypePtr arguments;

  // The caller's headers as route functions see them.
  ExposedDefaultHeaders caller_headers(protocol::Context& ctx) const {
    web::Request* request = ctx.request();
    const HeaderMap completed = header_manager->ensure_headers(request_headers(request), safe_get_access_token(&ctx),
                                                               &ctx, request, /*enable_cache=*/false);
    return ExposedDefaultHeaders::from_headers(to_snake_case_header_dict(completed).entries());
  }

  json::Value initiate(protocol::Context& ctx, const json::Object& kwargs) const {
    const ExposedDefaultHeaders headers = caller_headers(ctx);
    const record::DynamicRecord args = record::validate(*arguments, kwargs);
    const std::string auth_type(args.at("auth_type").as_string());
    common::AuthorizationRequest request;
    if (auth_type == "oauth2") {
      common::Oauth2AuthorizationRequest oauth2;
      oauth2.callback_url = std::string(args.at("callback_url").as_string());
      request = std::move(oauth2);
    } else if (auth_type == "custom") {
      common::CustomConfigurationRequest custom;
      custom.configuration = args.at("configuration").as_object();
      request = std::move(custom);
    } else {
      const auto* member = auth_type_enum->find(json::Value(auth_type));
      throw host::BadRequestException("Unsupported authentication type: " + auth_type_enum->name() + "." +
                                      (member != nullptr ? member->name : auth_type));
    }
    try {
      return plugin.handle_initialize_authorization(request, headers);
    } catch (const std::exception& e) {
      return json::Object{{"success", false}, {"error", caller_message(e)}};
    }
  }

  json::Value check(protocol::Context& ctx) const { return plugin.user_has_integration(caller_headers(ctx)); }
};

}  // namespace

IntegrationOperations integration_operations(common::IntegrationEndpoints& plugin) {
  return IntegrationOperations{
      plugin.integration_name(),
      [&plugin] { return plugin.available_auth_schemes(); },
      [&plugin](const common::AuthorizationRequest& request, const ExposedDefaultHeaders& headers) {
        return plugin.handle_initialize_authorization(request, headers);
      },
      [&plugin](const ExposedDefaultHeaders& headers) {
        // A plugin that links no accounts answers null: it has none.
        const json::Value has = plugin.handle_user_has_integration(headers).at("has_integration");
        return has.is_bool() && has.as_bool();
      }};
}

std::string auth_type_enum_name(std::string_view plugin_name) {
  std::string name(plugin_name);
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    name[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return name + "AuthType";
}

std::string generate_initiate_integration_tool_description(
    std::string_view plugin_name, const std::vector<std::string>& available_authentication_methods) {
  std::string types;
  for (const auto& method : available_authentication_methods) types += (types.empty() ? "" : ",") + method;
  std::string paragraphs;
  if (types.find("oauth2") != std::string::npos) paragraphs = oauth2_paragraph();
  if (types.find("custom") != std::string::npos) {
    paragraphs += (paragraphs.empty() ? "" : "\r\n") + custom_paragraph();
  }
  std::string text = "\n";
  text += std::string(kIndent8) +
          "Initiates the integration flow for the current user when no valid integration exists for this plugin.\n";
  text += std::string(kIndent4) + "\n";
  text += std::string(kIndent8) + "This tool SHOULD be called only after check_user_has_" + std::string(plugin_name) +
          "_integration returns False.\n";
  text += "\n";
  text += std::string(kIndent8) + "This tool supports the following authentication methods: [" + types + "].\n";
  text += std::string(kIndent8) + "\n";
  text += std::string(kIndent8) + paragraphs + "\n";
  text += std::string(kIndent4);
  return text;
}

std::string generate_check_integration_tool_description(std::string_view plugin_name) {
  const std::string name(plugin_name);
  return "Verify whether the current user already has a valid integration configured for this plugin.\n\n" +
         std::string(kIndent8) + "This tool *MUST* be called before invoking any other plugin-related tools.\n" +
         std::string(kIndent8) +
         "If this tool returns False, the agent *MUST NOT* call any other plugin tools and *MUST* instead call "
         "initiate_" +
         name + "_integration.\n" + std::string(kIndent8) +
         "If this tool is skipped, other tools may fail or return incorrect errors.\n\n" + std::string(kIndent8) +
         "Returns:\n" + std::string(12, ' ') +
         "bool: True if the user already has a valid integration configured for this plugin, False otherwise.\n" +
         std::string(kIndent8);
}

void initialize_authentication_tool(protocol::Server& mcp, const IntegrationOperations& plugin,
                                    std::shared_ptr<TokenMapper> token_mapper) {
  const std::string& name = plugin.name;
  const auto schemes = plugin.available_auth_schemes().supported_auth_types;
  if (schemes.empty()) return;

  std::vector<std::string> types;
  std::vector<std::string> members;
  for (const auto& scheme : schemes) {
    types.push_back(scheme_type(scheme));
    if (std::find(members.begin(), members.end(), types.back()) == members.end()) members.push_back(types.back());
  }
  auto auth_type_enum = record::make_text_enum(auth_type_enum_name(name), members);

  // The argument list: auth_type, then callback_url and configuration in the
  // order their schemes come (a later scheme of one type replaces the earlier
  // one's parameter in its place).
  std::vector<protocol::ToolParameter> parameters{
      {"auth_type", record::Type::enumeration(auth_type_enum), json::Value(types.front()), std::nullopt}};
  auto put = [&parameters](protocol::ToolParameter parameter) {
    for (auto& present : parameters) {
      if (present.name == parameter.name) {
        present = std::move(parameter);
        return;
      }
    }
    parameters.push_back(std::move(parameter));
  };
  for (const auto& scheme : schemes) {
    if (const auto* custom = std::get_if<common::link_schemes::CustomAuthenticationScheme>(&scheme)) {
      put({"configuration", record::Type::record(custom->config()), std::nullopt, std::nullopt});
    } else {
      put({"callback_url", record::Type::str(), std::nullopt, std::nullopt});
    }
  }

  const std::string initiate_name = "initiate_" + name + "_integration";
  record::RecordBuilder arguments(initiate_name + "Arguments");
  for (const auto& parameter : parameters) {
    arguments.field(parameter.name, parameter.type, record::FieldOptions{.default_value = parameter.default_value});
  }
  auto tools = std::make_shared<const IntegrationTools>(IntegrationTools{
      plugin, std::make_shared<const VeskHeaderManager>(std::move(token_mapper)), auth_type_enum, arguments.build()});

  mcp.add_tool(protocol::make_tool(
      initiate_name, generate_initiate_integration_tool_description(name, types), initiate_name, parameters,
      record::Type::any(),
      [tools](protocol::Context& ctx, const json::Object& kwargs) { return tools->initiate(ctx, kwargs); }));

  const std::string check_name = "check_user_has_" + name + "_integration";
  mcp.add_tool(protocol::make_tool(check_name, generate_check_integration_tool_description(name), "user_has_integration",
                                   {}, record::Type::boolean(),
                                   [tools](protocol::Context& ctx, const json::Object&) { return tools->check(ctx); }));
}

}  // namespace vesk::handler::mcp
