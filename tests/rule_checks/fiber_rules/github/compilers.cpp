// The server is built by GCC; the check reads the code with clang. Code only one of them sees is
// where the two differ: the check names it rather than read clang's side alone.
#include <boost/config.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "github/compiler_tests.hpp"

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

// The same tests through macros defined in another file, ours or a library's configuration.
#if VESK_NOT_CLANG  // expect: compiler
void hidden_gcc_only() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
#endif

#if VESK_GCC_BUILD  // expect: compiler
std::mutex gcc_build_only;
#endif

#ifdef BOOST_GCC  // expect: compiler
std::mutex boost_says_gcc;
#endif

// A mark only clang is given changes no code GCC builds: it is reported where it is chosen.
void marked()
    VESK_CLANG_MARK;

}  // namespace vesk::github
