#include "handler/failure_text.hpp"

#include "host/errors.hpp"
#include "host/runtime/work_stopped.hpp"
#include "web/errors.hpp"
#include "web/stop_answer.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <string>
#include <typeinfo>

namespace vesk::handler {
namespace {

const char* own_message(const std::exception& error) {
  if (dynamic_cast<const host::VeskException*>(&error) != nullptr) return error.what();
  if (dynamic_cast<const host::runtime::WorkStopped*>(&error) != nullptr) return error.what();
  if (const auto* http = dynamic_cast<const web::HttpError*>(&error)) return http->detail().c_str();
  return nullptr;
}

std::string kind_of(const std::exception& error) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : typeid(error).name();
  std::free(demangled);
  return name;
}

}  // namespace

std::string caller_message(const std::exception& error) {
  const char* own = own_message(error);
  return own != nullptr ? own : kInternalErrorMessage;
}

std::string log_message(const std::exception& error) {
  const char* own = own_message(error);
  return own != nullptr ? std::string(own) : std::string(kInternalErrorMessage) + " (" + kind_of(error) + ")";
}

std::string call_log_message(const std::exception& error) {
  if (dynamic_cast<const host::VeskException*>(&error) != nullptr ||
      dynamic_cast<const host::runtime::WorkStopped*>(&error) != nullptr) {
    return kind_of(error) + " (status " + std::to_string(web::status_for(error)) + ")";
  }
  if (const auto* http = dynamic_cast<const web::HttpError*>(&error)) {
    return kind_of(error) + " (status " + std::to_string(http->status()) + ")";
  }
  return std::string(kInternalErrorMessage) + " (" + kind_of(error) + ")";
}

}  // namespace vesk::handler
