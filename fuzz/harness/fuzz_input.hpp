#pragma once
// What a fuzz target defines: one input, handled as the server would handle
// such bytes. The harness (fiber_harness.cpp) runs it on a fiber with the
// stack a route gets. Expected refusals are caught inside; anything that
// escapes is reported as a fault.

#include <string_view>

void fuzz_input(std::string_view data);
