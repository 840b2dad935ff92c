// Flags in a response file are read as the compiler reads them; a response file that is gone
// leaves the unit unread, said at the line that names it.
// borrowed flags: @{here}/paced.rsp
#include <chrono>
#include <thread>

namespace vesk::github {
#if VESK_FIXTURE_PACED
void paced_by_flag() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }  // expect: sleep
#endif
}  // namespace vesk::github
