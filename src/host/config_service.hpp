#pragma once
// Settings: the process environment first, then an optional `.env` file in the
// working directory. Read-only after construction, so safe to share.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vesk::host {

class ConfigService {
 public:
  // Reads `.env` from the working directory when present.
  ConfigService();
  // Tests: explicit values that win over the environment, and no `.env`.
  explicit ConfigService(std::map<std::string, std::string> overrides, bool read_environment = true);

  // The setting's text; `default_value` when unset (empty by default).
  [[nodiscard]] std::string get_string(const std::string& key, const std::string& default_value = "") const;
  [[nodiscard]] std::optional<std::string> find(const std::string& key) const;
  // Integer setting; a value that is not a number fails naming the setting.
  [[nodiscard]] long get_int(const std::string& key, long default_value) const;
  [[nodiscard]] bool get_bool(const std::string& key, bool default_value) const;

 private:
  std::map<std::string, std::string> overrides_;
  std::map<std::string, std::string> dotenv_;
  bool read_environment_ = true;
};

// Parses `.env` text: KEY=VALUE lines, `#` comments, optional `export `, values
// in single or double quotes.
std::map<std::string, std::string> parse_dotenv(const std::string& text);

// The setting `name` (`fallback` when unset); throws VeskException naming it
// when it is below 1.
[[nodiscard]] long positive_setting(const ConfigService& config, const std::string& name, long fallback);

}  // namespace vesk::host
