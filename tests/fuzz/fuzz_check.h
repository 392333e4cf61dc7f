// What every fuzz target uses to state its property. A violation prints the failed condition and
// traps, so that libFuzzer reports it and writes the input that caused it.
#pragma once

#include <cstdio>

#define FUZZ_CHECK(condition)                                                                     \
  do {                                                                                            \
    if (!(condition)) {                                                                           \
      std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", #condition, __FILE__, __LINE__); \
      __builtin_trap();                                                                           \
    }                                                                                             \
  } while (0)
