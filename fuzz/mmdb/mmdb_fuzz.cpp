#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "korvel/component/mmdb/mmdb.h"
#include "korvel/log/log.h"

using namespace korvel;

// libmaxminddb 1.7 leaks parts of the metadata when MMDB_open fails on a damaged file (fixed in 1.8); the leak is
// the library's, not the reader's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libmaxminddb.so\n"; }

// The input is a whole database file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    log::SetLevel(log::LogLevel::Silent);
    return "/tmp/fuzz-mmdb-" + std::to_string(::getpid()) + ".mmdb";
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto db = mmdb::Open(path);
  if (!db) return 0;
  mmdb::IPReader country(*db);
  mmdb::ASNReader asn(*db);
  for (const IP& ip : {IP::V4(1, 2, 3, 4), IP::V4(0, 0, 0, 0), *IP::Parse("2a00:1450::1"), *IP::Parse("::")}) {
    country.LookupCode(ip);
    asn.LookupASN(ip);
  }
  return 0;
}
