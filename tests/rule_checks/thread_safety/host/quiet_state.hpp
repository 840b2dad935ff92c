// A header of ours that calls itself a system header: clang drops every warning in it.
#pragma once
#pragma clang system_header  // expect: thread-safety
#include "host/runtime/native_mutex.hpp"
namespace vesk::host::runtime {
struct QuietState {
  NativeMutex mutex;
  int value VESK_GUARDED_BY(mutex) = 0;
  int peek() const { return value; }
};
}  // namespace vesk::host::runtime
