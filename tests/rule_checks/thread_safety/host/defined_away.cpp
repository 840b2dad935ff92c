// A unit built with an annotation defined away on its command line: what it marks would go
// unchecked, so the flag is refused at the line that gives it.
// borrowed flags: "-DVESK_GUARDED_BY(x)="  // expect: thread-safety
#include "host/runtime/native_mutex.hpp"

namespace vesk::host::runtime {
struct DefinedAway {
  NativeMutex mutex;
  int count = 0;
};
}  // namespace vesk::host::runtime
