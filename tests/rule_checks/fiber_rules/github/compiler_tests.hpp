// Tests of the compiler named once in a header, as a project keeps them for its units: the
// answers reach the units through macros, where no test of the compiler is spelled.
#pragma once

#define VESK_NOT_CLANG !defined(__clang__)

#ifdef __clang__  // expect: compiler
#define VESK_GCC_BUILD 0
#define VESK_CLANG_MARK __attribute__((annotate("clang")))
#else
#define VESK_GCC_BUILD 1
#define VESK_CLANG_MARK
#endif
