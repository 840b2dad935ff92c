#pragma once
// The gzip form of a body shared by many answers (a constant document), made
// by the first request that asks for it and sent to every later one that
// takes gzip: compressing it again per request would cost each of them what
// one can do for all.

#include <memory>
#include <string>

namespace vesk::web {

// The gzip form of `body`, or null when compressing it does not pay.
[[nodiscard]] std::shared_ptr<const std::string> shared_gzip_of(const std::shared_ptr<const std::string>& body);

}  // namespace vesk::web
