// Fuzz targets that link the same libraries share one program (fuzz/CMakeLists.txt): each target's entry points
// are renamed when its files compile, and a table generated per program lists them by the target's name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvolen::fuzz {

struct Harness {
  const char* name;
  int (*testOneInput)(const uint8_t* data, size_t size);
  int (*initialize)(int* argc, char*** argv);  // null when the target has none
  const char* (*leakSuppressions)();           // null when the target has none
};

// The program's targets (its generated table).
extern const Harness kHarnesses[];
extern const size_t kHarnessCount;

}  // namespace tarvolen::fuzz
