#include "host/config_service.hpp"

#include "host/errors.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vesk::host {
namespace {

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::map<std::string, std::string> parse_dotenv(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("export ", 0) == 0) line = trim(line.substr(7));
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    } else if (const auto hash = value.find(" #"); hash != std::string::npos) {
      value = trim(value.substr(0, hash));
    }
    if (!key.empty()) out[key] = value;
  }
  return out;
}

ConfigService::ConfigService() {
  std::ifstream in(".env");
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    dotenv_ = parse_dotenv(ss.str());
  }
}

ConfigService::ConfigService(std::map<std::string, std::string> overrides, bool read_environment)
    : overrides_(std::move(overrides)), read_environment_(read_environment) {}

std::optional<std::string> ConfigService::find(const std::string& key) const {
  if (auto it = overrides_.find(key); it != overrides_.end()) return it->second;
  if (read_environment_) {
    if (const char* v = std::getenv(key.c_str())) return std::string(v);
  }
  if (auto it = dotenv_.find(key); it != dotenv_.end()) return it->second;
  return std::nullopt;
}

std::string ConfigService::get_string(const std::string& key, const std::string& default_value) const {
  auto v = find(key);
  return v ? *v : default_value;
}

long ConfigService::get_int(const std::string& key, long default_value) const {
  auto v = find(key);
  if (!v || v->empty()) return default_value;
  try {
    std::size_t used = 0;
    long n = std::stol(*v, &used);
    if (used != v->size()) throw std::invalid_argument(key);
    return n;
  } catch (const std::exception&) {
    throw std::invalid_argument("setting " + key + " must be an integer, got \"" + *v + "\"");
  }
}

bool ConfigService::get_bool(const std::string& key, bool default_value) const {
  auto v = find(key);
  if (!v || v->empty()) return default_value;
  const std::string s = *v;
  if (s == "1" || s == "true" || s == "TRUE" || s == "True" || s == "yes" || s == "on") return true;
  if (s == "0" || s == "false" || s == "FALSE" || s == "False" || s == "no" || s == "off") return false;
  throw std::invalid_argument("setting " + key + " must be a boolean, got \"" + s + "\"");
}

long positive_setting(const ConfigService& config, const std::string& name, long fallback) {
  const long value = config.get_int(name, fallback);
  if (value < 1) throw VeskException(name + " must be a positive number, got " + std::to_string(value));
  return value;
}

}  // namespace vesk::host
