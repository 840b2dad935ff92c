// The one entry point of every fuzz target. Each input runs as a job of the
// runtime's executor, so on a fiber with the stack size routes run with: deep
// parsing overflows there long before it would on a thread's 8 MiB, and that
// is where the server meets the bytes.

#include "fuzz/harness/fuzz_input.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/future.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace {

using vesk::host::runtime::Executor;
using vesk::host::runtime::Promise;

// Never destroyed: libFuzzer leaves through exit(), with the carrier idle.
Executor& executor() {
  static Executor* const instance = new Executor(1);
  return *instance;
}

[[noreturn]] void escaped(const char* kind, const char* what) {
  std::fprintf(stderr, "fuzz input: an unexpected %s escaped: %s\n", kind, what);
  std::abort();
}

}  // namespace

std::string expand_repeats(std::string_view data) {
  constexpr char kMark = '\x1d';
  constexpr std::size_t kMaxBytes = 1 << 20;
  std::string out;
  for (;;) {
    const auto open = data.find(kMark);
    const auto close = open == std::string_view::npos || open + 1 >= data.size() ? std::string_view::npos
                                                                                  : data.find(kMark, open + 2);
    if (close == std::string_view::npos) break;
    out.append(data.substr(0, open));
    const std::size_t count = (static_cast<unsigned char>(data[open + 1]) + 1) * std::size_t{64};
    const std::string_view text = data.substr(open + 2, close - open - 2);
    for (std::size_t i = 0; i < count && out.size() + text.size() <= kMaxBytes; ++i) out.append(text);
    data.remove_prefix(close + 1);
  }
  out.append(data.substr(0, kMaxBytes - std::min(kMaxBytes, out.size())));
  return out;
}

std::vector<std::string_view> pieces(std::string_view data, std::size_t count, char separator) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const auto at = data.find(separator);
    if (at == std::string_view::npos) break;
    out.push_back(data.substr(0, at));
    data.remove_prefix(at + 1);
  }
  out.push_back(data);
  out.resize(count);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  Promise<void> promise;
  auto finished = promise.future();
  std::function<void()> run = [&] {
    if (!vesk::host::runtime::on_fiber()) escaped("start", "the input did not run on a fiber");
    fuzz_input(data);
  };
  // On a carrier, as the transport starts a route; the future waits for it.
  // The job holds its own copy of the promise: the carrier still wakes the
  // future's waiters after this thread may have seen it ready and returned.
  if (!executor().try_submit([promise, &run]() mutable { promise.run(run); })) {
    escaped("refusal", "the executor took no job");
  }
  try {
    finished.get();
  } catch (const std::exception& e) {
    escaped(typeid(e).name(), e.what());
  } catch (...) {
    escaped("exception", "of an unknown type");
  }
  return 0;
}
