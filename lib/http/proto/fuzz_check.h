// The check of the fuzz targets: a failed one names itself and stops the run, so libFuzzer
// keeps the input that broke it.
#pragma once

#include <cstdio>

#define FUZZ_CHECK(cond)                                 \
  do {                                                   \
    if (!(cond)) {                                       \
      std::fprintf(stderr, "check failed: %s\n", #cond); \
      __builtin_trap();                                  \
    }                                                    \
  } while (0)
