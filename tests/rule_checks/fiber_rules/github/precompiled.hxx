// The header a target precompiles; precompiled.hxx.gch beside it stands for GCC's precompiled form.
#include <mutex>
namespace vesk::github {
inline std::mutex forced_in;  // expect: mutex
}  // namespace vesk::github
