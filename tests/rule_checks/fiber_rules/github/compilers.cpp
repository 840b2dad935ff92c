// The server is built by GCC; the check reads the code with clang. Code only one of them sees is
// where the two differ: the check names it rather than read clang's side alone.
#include <chrono>
#include <mutex>
#include <thread>

namespace vesk::github {

#if !defined(__clang__)  // expect: compiler
void gcc_only() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
#endif

#if __GNUC__ >= 12  // expect: compiler
std::mutex gcc_twelve_only;
#endif

#if defined(__cpp_lib_jthread)
// A test of a feature both compilers answer alike is no difference.
std::mutex both_see_this;  // expect: mutex
#endif

}  // namespace vesk::github
