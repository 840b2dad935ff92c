// The one entry point of every fuzz target. Each input runs as a job of the
// runtime's executor, so on a fiber with the stack size routes run with: deep
// parsing overflows there long before it would on a thread's 8 MiB, and that
// is where the server meets the bytes.

#include "fuzz/harness/fuzz_input.hpp"
#include "host/runtime/executor.hpp"
#include "host/runtime/future.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string_view>
#include <typeinfo>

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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  Promise<void> promise;
  auto finished = promise.future();
  std::function<void()> run = [&] {
    if (!vesk::host::runtime::on_fiber()) escaped("start", "the input did not run on a fiber");
    fuzz_input(data);
  };
  // On this thread, as the transport starts a route; a job that waits goes
  // on on the carrier, and the future waits for it.
  if (!executor().try_run_here([&] { promise.run(run); })) escaped("refusal", "no fiber could be made");
  try {
    finished.get();
  } catch (const std::exception& e) {
    escaped(typeid(e).name(), e.what());
  } catch (...) {
    escaped("exception", "of an unknown type");
  }
  return 0;
}
