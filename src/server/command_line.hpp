#pragma once
// The command line of the executable. Operators and scripts rely on its exact
// form, so parsing is strict: anything it does not know is a usage error
// (exit status 2), never a guess.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <variant>

namespace vesk::server {

// `serve [--host H] [--port P]`; unset values come from VESK_HOST / VESK_PORT.
struct ServeCommand {
  std::optional<std::string> host;
  std::optional<int> port;  // 0..65535; 0 binds a free port

  friend bool operator==(const ServeCommand&, const ServeCommand&) = default;
};

// `worker`
struct WorkerCommand {
  friend bool operator==(const WorkerCommand&, const WorkerCommand&) = default;
};

// `admin create-client NAME`
struct CreateClientCommand {
  std::string name;

  friend bool operator==(const CreateClientCommand&, const CreateClientCommand&) = default;
};

// `admin create-user IDENTIFIER [--email E]`
struct CreateUserCommand {
  std::string identifier;
  std::optional<std::string> email;

  friend bool operator==(const CreateUserCommand&, const CreateUserCommand&) = default;
};

// `admin create-token USER_ID [--ttl SECONDS]`
struct CreateTokenCommand {
  std::string user_id;
  std::optional<std::chrono::seconds> ttl;  // positive

  friend bool operator==(const CreateTokenCommand&, const CreateTokenCommand&) = default;
};

// `admin delete-user ID`
struct DeleteUserCommand {
  std::string user_id;

  friend bool operator==(const DeleteUserCommand&, const DeleteUserCommand&) = default;
};

// `admin revoke-tokens USER_ID`
struct RevokeTokensCommand {
  std::string user_id;

  friend bool operator==(const RevokeTokensCommand&, const RevokeTokensCommand&) = default;
};

// `admin forget-unreadable-credentials [--confirm TOKEN]`: without --confirm,
// lists the stored credentials the encryption key does not open, and a token
// naming that very set; with it, forgets them, provided TOKEN still names the
// set found now (lower-case hexadecimal, kConfirmationDigits of it).
struct ForgetUnreadableCredentialsCommand {
  static constexpr std::size_t kConfirmationDigits = 16;
  std::optional<std::string> confirmation;

  friend bool operator==(const ForgetUnreadableCredentialsCommand&,
                         const ForgetUnreadableCredentialsCommand&) = default;
};

// `admin routes PLUGIN`
struct RoutesCommand {
  std::string plugin;

  friend bool operator==(const RoutesCommand&, const RoutesCommand&) = default;
};

using Command = std::variant<ServeCommand, WorkerCommand, CreateClientCommand, CreateUserCommand, CreateTokenCommand,
                             DeleteUserCommand, RevokeTokensCommand, ForgetUnreadableCredentialsCommand,
                             RoutesCommand>;

// The arguments do not form a known command. The message says what is wrong
// in words meant for the person at the terminal.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `args` are the arguments after the program name. Flags take their value as
// the next argument or after "=" ("--port 80", "--port=80") and may stand
// anywhere after the sub-command; a flag given twice is an error.
[[nodiscard]] Command parse_command_line(std::span<const std::string> args);

// The usage text printed with every usage error.
[[nodiscard]] std::string usage_text();

}  // namespace vesk::server
