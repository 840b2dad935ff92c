#pragma once
// Fixed values of the code-execution plugin and the names of its settings.

#include <string_view>

namespace vesk::code_interpreter {

inline constexpr std::string_view DATA_FILE_NAME = "data.csv";
inline constexpr std::string_view DATA_FILE_PATH = "/files/data.csv";
inline constexpr int DEFAULT_TIMEOUT = 30;
inline constexpr int MIN_TIMEOUT = 1;
inline constexpr int MAX_TIMEOUT = 300;
inline constexpr std::string_view DEFAULT_LANGUAGE = "python";
inline constexpr double FILE_WATCHER_POLL_INTERVAL_SECONDS = 0.5;

inline constexpr std::string_view E2B_API_KEY_ENV = "E2B_API_KEY";
inline constexpr std::string_view E2B_DOMAIN_ENV = "E2B_DOMAIN";
inline constexpr std::string_view E2B_TEMPLATE_PYTHON_ENV = "E2B_TEMPLATE_PYTHON";
// "local" or "e2b"; unset means e2b when E2B_API_KEY is set, else no backend.
inline constexpr std::string_view VESK_SANDBOX_ENV = "VESK_SANDBOX";

}  // namespace vesk::code_interpreter
