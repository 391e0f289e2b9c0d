#include <cstddef>
#include <cstdint>
#include <string>

#include "korvel/component/updater/release.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string v(reinterpret_cast<const char*>(data), size);
  while (!v.empty() && v.back() == '\n') v.pop_back();
  if (!updater::PlainVersionText(v)) return 0;
  // An accepted text never leads out of the folder it names a file in.
  std::string name = "korvel-linux-amd64-v1-" + v + ".zip";
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos || name.find('\0') != std::string::npos)
    __builtin_trap();
  return 0;
}
