#include "server/command_line.hpp"

#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <vector>

namespace vesk::server {
namespace {

struct Parsed {
  std::vector<std::string> positionals;
  std::map<std::string, std::string, std::less<>> flags;
};

// Splits the arguments of one sub-command into positionals and the flags it
// knows. `command` names the sub-command in messages.
Parsed split(std::span<const std::string> args, const std::set<std::string, std::less<>>& known,
             std::string_view command) {
  Parsed out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("-") || arg == "-") {
      out.positionals.push_back(arg);
      continue;
    }
    std::string name = arg;
    std::optional<std::string> value;
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    if (!known.contains(name)) throw UsageError("unknown option " + name + " for " + std::string(command));
    if (!value) {
      if (i + 1 >= args.size()) throw UsageError("option " + name + " needs a value");
      value = args[++i];
    }
    if (!out.flags.emplace(name, *value).second) throw UsageError("option " + name + " given more than once");
  }
  return out;
}

void expect_positionals(const Parsed& parsed, std::size_t count, std::string_view command, std::string_view what) {
  if (parsed.positionals.size() < count) throw UsageError(std::string(command) + " needs " + std::string(what));
  if (parsed.positionals.size() > count) {
    throw UsageError("unexpected argument \"" + parsed.positionals[count] + "\" for " + std::string(command));
  }
}

std::optional<std::string> flag(const Parsed& parsed, std::string_view name) {
  if (auto it = parsed.flags.find(name); it != parsed.flags.end()) return it->second;
  return std::nullopt;
}

// A decimal integer in [low, high], the whole text and nothing else.
long parse_integer(const std::string& text, long low, long high, std::string_view option) {
  long value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high) {
    throw UsageError("option " + std::string(option) + " needs an integer from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", got \"" + text + "\"");
  }
  return value;
}

void require_non_empty(const std::string& value, std::string_view what) {
  if (value.empty()) throw UsageError(std::string(what) + " must not be empty");
}

Command parse_admin(std::span<const std::string> args) {
  if (args.empty()) throw UsageError("admin needs a sub-command");
  const std::string& sub = args.front();
  const auto rest = args.subspan(1);
  if (sub == "create-client") {
    const auto parsed = split(rest, {}, "admin create-client");
    expect_positionals(parsed, 1, "admin create-client", "a client NAME");
    require_non_empty(parsed.positionals[0], "NAME");
    return CreateClientCommand{parsed.positionals[0]};
  }
  if (sub == "create-user") {
    const auto parsed = split(rest, {"--email"}, "admin create-user");
    expect_positionals(parsed, 1, "admin create-user", "an IDENTIFIER");
    require_non_empty(parsed.positionals[0], "IDENTIFIER");
    auto email = flag(parsed, "--email");
    if (email) require_non_empty(*email, "--email");
    return CreateUserCommand{parsed.positionals[0], std::move(email)};
  }
  if (sub == "create-token") {
    const auto parsed = split(rest, {"--ttl"}, "admin create-token");
    expect_positionals(parsed, 1, "admin create-token", "a USER_ID");
    require_non_empty(parsed.positionals[0], "USER_ID");
    CreateTokenCommand command{parsed.positionals[0], std::nullopt};
    if (auto ttl = flag(parsed, "--ttl")) {
      // Ten years bounds the expiry well inside the clock's range.
      command.ttl = std::chrono::seconds(parse_integer(*ttl, 1, 10L * 366 * 24 * 3600, "--ttl"));
    }
    return command;
  }
  if (sub == "delete-user") {
    const auto parsed = split(rest, {}, "admin delete-user");
    expect_positionals(parsed, 1, "admin delete-user", "a user ID");
    require_non_empty(parsed.positionals[0], "ID");
    return DeleteUserCommand{parsed.positionals[0]};
  }
  if (sub == "revoke-tokens") {
    const auto parsed = split(rest, {}, "admin revoke-tokens");
    expect_positionals(parsed, 1, "admin revoke-tokens", "a USER_ID");
    require_non_empty(parsed.positionals[0], "USER_ID");
    return RevokeTokensCommand{parsed.positionals[0]};
  }
  if (sub == "forget-unreadable-credentials") {
    const auto parsed = split(rest, {"--confirm"}, "admin forget-unreadable-credentials");
    expect_positionals(parsed, 0, "admin forget-unreadable-credentials", "");
    ForgetUnreadableCredentialsCommand command;
    if (auto token = flag(parsed, "--confirm")) {
      for (char& c : *token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (token->size() != ForgetUnreadableCredentialsCommand::kConfirmationDigits ||
          token->find_first_not_of("0123456789abcdef") != std::string::npos) {
        throw UsageError("option --confirm needs the token the listing printed (" +
                         std::to_string(ForgetUnreadableCredentialsCommand::kConfirmationDigits) +
                         " hexadecimal digits), got \"" + *token + "\"");
      }
      command.confirmation = std::move(*token);
    }
    return command;
  }
  if (sub == "routes") {
    const auto parsed = split(rest, {}, "admin routes");
    expect_positionals(parsed, 1, "admin routes", "a PLUGIN name");
    require_non_empty(parsed.positionals[0], "PLUGIN");
    return RoutesCommand{parsed.positionals[0]};
  }
  throw UsageError("unknown admin sub-command \"" + sub + "\"");
}

}  // namespace

Command parse_command_line(std::span<const std::string> args) {
  if (args.empty()) throw UsageError("a command is needed");
  const std::string& command = args.front();
  const auto rest = args.subspan(1);
  if (command == "serve") {
    const auto parsed = split(rest, {"--host", "--port"}, "serve");
    expect_positionals(parsed, 0, "serve", "");
    ServeCommand serve;
    if (auto host = flag(parsed, "--host")) {
      require_non_empty(*host, "--host");
      serve.host = std::move(host);
    }
    if (auto port = flag(parsed, "--port")) serve.port = static_cast<int>(parse_integer(*port, 0, 65535, "--port"));
    return serve;
  }
  if (command == "worker") {
    const auto parsed = split(rest, {}, "worker");
    expect_positionals(parsed, 0, "worker", "");
    return WorkerCommand{};
  }
  if (command == "admin") return parse_admin(rest);
  throw UsageError("unknown command \"" + command + "\"");
}

std::string usage_text() {
  return "usage:\n"
         "  vesk-connectors serve [--host H] [--port P]\n"
         "  vesk-connectors worker\n"
         "  vesk-connectors admin create-client NAME\n"
         "  vesk-connectors admin create-user IDENTIFIER [--email E]\n"
         "  vesk-connectors admin create-token USER_ID [--ttl SECONDS]\n"
         "  vesk-connectors admin delete-user ID\n"
         "  vesk-connectors admin revoke-tokens USER_ID\n"
         "  vesk-connectors admin forget-unreadable-credentials [--confirm TOKEN]\n"
         "  vesk-connectors admin routes PLUGIN\n";
}

}  // namespace vesk::server
