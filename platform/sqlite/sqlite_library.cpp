/*
 * Picks a SQLite library by trying names in order through the system's loader, with the Windows
 * and dlopen variants hidden behind three small helpers. A candidate counts only when it also
 * exports sqlite3_libversion, which supplies the reported version. The winner's handle is
 * deliberately never closed, and the failures of the others are gathered into one error text.
 */
#include "platform/sqlite/sqlite_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tarvolen::platform::sqlite {
namespace {

using VersionFn = const char* (*)();

struct Opened {
  void* handle = nullptr;
  std::string error;
};

Opened openLibrary(const std::string& name) {
#if defined(_WIN32)
  HMODULE h = ::LoadLibraryA(name.c_str());
  if (!h) return {nullptr, "error " + std::to_string(::GetLastError())};
  return {reinterpret_cast<void*>(h), {}};
#else
  // RTLD_NOW makes an unresolved symbol fail here, not at a later call; RTLD_LOCAL keeps the
  // symbols from libraries loaded afterwards.
  void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // dlerror may return null, which a std::string must not be built from.
    const char* e = ::dlerror();
    return {nullptr, e ? e : "cannot load"};
  }
  return {h, {}};
#endif
}

VersionFn versionFunction(void* handle) {
#if defined(_WIN32)
  return reinterpret_cast<VersionFn>(::GetProcAddress(reinterpret_cast<HMODULE>(handle), "sqlite3_libversion"));
#else
  return reinterpret_cast<VersionFn>(::dlsym(handle, "sqlite3_libversion"));
#endif
}

void closeLibrary(void* handle) {
#if defined(_WIN32)
  ::FreeLibrary(reinterpret_cast<HMODULE>(handle));
#else
  ::dlclose(handle);
#endif
}

}  // namespace

std::vector<std::string> defaultLibraryNames() {
#if defined(_WIN32)
  return {"sqlite3.dll", "winsqlite3.dll"};
#elif defined(__APPLE__)
  return {"libsqlite3.dylib"};
#else
  return {"libsqlite3.so.0"};
#endif
}

std::expected<LoadedLibrary, std::string> loadSqliteLibrary(std::span<const std::string> names) {
  std::string failures;
  for (const auto& name : names) {
    Opened lib = openLibrary(name);
    if (lib.handle) {
      if (VersionFn version = versionFunction(lib.handle)) return LoadedLibrary{name, version()};
      closeLibrary(lib.handle);
      lib.error = "no sqlite3_libversion";
    }
    if (!failures.empty()) failures += "; ";
    failures += name + ": " + lib.error;
  }
  if (names.empty()) failures = "no library name to try";
  return std::unexpected("cannot load the SQLite library (" + failures + ")");
}

}  // namespace tarvolen::platform::sqlite
