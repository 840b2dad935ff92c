#include "common/integration_tools.hpp"

#include "common/integration_routes.hpp"
#include "handler/failure_text.hpp"
#include "handler/header.hpp"
#include "host/errors.hpp"
#include "mcp_protocol/context.hpp"
#include "mcp_protocol/server.hpp"
#include "mcp_protocol/tool.hpp"
#include "record/enum_type.hpp"
#include "record/record_type.hpp"
#include "record/validate.hpp"

#include <cctype>
#include <exception>
#include <optional>
#include <variant>

namespace vesk::common {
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

const std::string& scheme_type(const link_schemes::PluginAuthenticationScheme& scheme) {
  return std::visit([](const auto& s) -> const std::string& { return s.type(); }, scheme);
}

// Everything the two tools of one plugin share.
struct PluginTools {
  IntegrationOperations plugin;
  handler::McpCallerHeaders caller_headers;
  record::EnumTypePtr auth_type_enum;
  record::RecordTypePtr arguments;

  json::Value initiate(mcp_protocol::Context& ctx, const json::Object& kwargs) const {
    const handler::ExposedDefaultHeaders headers = caller_headers(ctx);
    const record::DynamicRecord args = record::validate(*arguments, kwargs);
    const std::string auth_type(args.at("auth_type").as_string());
    AuthorizationRequest request;
    if (auth_type == "oauth2") {
      Oauth2AuthorizationRequest oauth2;
      oauth2.callback_url = std::string(args.at("callback_url").as_string());
      request = std::move(oauth2);
    } else if (auth_type == "custom") {
      CustomConfigurationRequest custom;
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
      return json::Object{{"success", false}, {"error", handler::caller_message(e)}};
    }
  }

  json::Value check(mcp_protocol::Context& ctx) const { return plugin.user_has_integration(caller_headers(ctx)); }
};

}  // namespace

IntegrationOperations integration_operations(IntegrationEndpoints& plugin) {
  return IntegrationOperations{
      plugin.integration_name(),
      [&plugin] { return plugin.available_auth_schemes(); },
      [&plugin](const AuthorizationRequest& request, const handler::ExposedDefaultHeaders& headers) {
        return plugin.handle_initialize_authorization(request, headers);
      },
      [&plugin](const handler::ExposedDefaultHeaders& headers) {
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

void initialize_authentication_tool(mcp_protocol::Server& mcp, const IntegrationOperations& plugin,
                                    handler::McpCallerHeaders caller_headers) {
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
  std::vector<mcp_protocol::ToolParameter> parameters{
      {"auth_type", record::Type::enumeration(auth_type_enum), json::Value(types.front()), std::nullopt}};
  auto put = [&parameters](mcp_protocol::ToolParameter parameter) {
    for (auto& present : parameters) {
      if (present.name == parameter.name) {
        present = std::move(parameter);
        return;
      }
    }
    parameters.push_back(std::move(parameter));
  };
  for (const auto& scheme : schemes) {
    if (const auto* custom = std::get_if<link_schemes::CustomAuthenticationScheme>(&scheme)) {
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
  auto tools = std::make_shared<const PluginTools>(
      PluginTools{plugin, std::move(caller_headers), auth_type_enum, arguments.build()});

  mcp.add_tool(mcp_protocol::make_tool(
      initiate_name, generate_initiate_integration_tool_description(name, types), initiate_name, parameters,
      record::Type::any(),
      [tools](mcp_protocol::Context& ctx, const json::Object& kwargs) { return tools->initiate(ctx, kwargs); }));

  const std::string check_name = "check_user_has_" + name + "_integration";
  mcp.add_tool(mcp_protocol::make_tool(check_name, generate_check_integration_tool_description(name), "user_has_integration",
                                   {}, record::Type::boolean(),
                                   [tools](mcp_protocol::Context& ctx, const json::Object&) { return tools->check(ctx); }));
}

void IntegrationEndpoints::add_integration_tools(mcp_protocol::Server& server, handler::McpCallerHeaders caller_headers) {
  initialize_authentication_tool(server, integration_operations(*this), std::move(caller_headers));
}

}  // namespace vesk::common
