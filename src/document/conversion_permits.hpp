#pragma once
// How many conversions (pandoc runs, PDF readings) may run at once in this
// process. Each one is a child allowed gigabytes of address space, so without
// a bound a handful of hostile documents at once would hold more memory than
// the machine has; beyond the bound a conversion waits its turn, and is
// refused (503 with Retry-After, naming VESK_DOCUMENT_MAX_CONVERSIONS) once its
// wait passes its request's time or the bound's own. A conversion holds its
// permit while it runs; keys and their users take the permits in turns as
// host::runtime::CountedPermits says.

#include "host/config_service.hpp"
#include "host/runtime/counted_permits.hpp"

#include <cstddef>

namespace vesk::document {

// The bound when none is set: as many conversions as half of this machine's
// memory holds at `memory_bytes_each`, at least one.
[[nodiscard]] std::size_t default_conversion_capacity(unsigned long memory_bytes_each);

// The process's permits, one of which every conversion of this module holds
// (acquire()). The bound starts at default_conversion_capacity for the
// default memory limit of a conversion, until configure_conversion_permits
// sets it from the settings.
[[nodiscard]] host::runtime::CountedPermits& conversion_permits();

// VESK_DOCUMENT_MAX_CONVERSIONS: conversions at once (unset or 0: the
// default above); VESK_CONVERSION_MEMORY_MB: the memory all conversion
// children may hold together (unset or 0: no more than the count gives), which
// lowers the count to what fits at a child's memory limit each. A negative
// value fails naming the setting.
void configure_conversion_permits(const host::ConfigService& config);

}  // namespace vesk::document
