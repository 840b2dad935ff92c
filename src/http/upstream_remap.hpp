#pragma once
// VESK_UPSTREAM_REMAP: code always writes the real address of a service
// ("https://api.github.com/..."); this table sends chosen hosts somewhere else
// (loopback fakes in tests, a proxy or an enterprise host in a deployment).

#include <map>
#include <string>
#include <string_view>

namespace vesk::host {
class ConfigService;
}

namespace vesk::http {

class UpstreamRemap {
 public:
  static constexpr std::string_view kSetting = "VESK_UPSTREAM_REMAP";

  // No rewriting.
  UpstreamRemap() = default;

  // Parses comma-separated `host=base-url` pairs ("api.github.com=http://127.0.0.1:18080").
  // The base URL must be absolute http(s) without query or fragment; its path, if
  // any, becomes a prefix. Throws std::invalid_argument naming the setting.
  [[nodiscard]] static UpstreamRemap parse(std::string_view text);
  [[nodiscard]] static UpstreamRemap from_config(const host::ConfigService& config);

  // `url` with scheme, host and port replaced by those of the base URL registered
  // for its host (path prefix prepended); any other URL comes back unchanged.
  [[nodiscard]] std::string apply(std::string_view url) const;

  [[nodiscard]] bool empty() const noexcept { return targets_.empty(); }

 private:
  struct Target {
    std::string scheme;
    std::string encoded_host;
    std::string port;         // empty: the scheme's default
    std::string path_prefix;  // encoded, no trailing '/'
  };
  std::map<std::string, Target, std::less<>> targets_;  // by lower-case host
};

}  // namespace vesk::http
