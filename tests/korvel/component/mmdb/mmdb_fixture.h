// MaxMind DB fixtures written by libmaxmind-db-writer-perl, and mmdblookup's view of them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/korvel/component/geodata/dat_fixture.h"

namespace geotest {

// records: "1.2.3.0/24=<json>"; true when the file was written.
inline bool MakeMMDB(const std::string& out, const std::string& type, const std::vector<std::string>& records) {
  std::string cmd = "perl " + SourceDir() + "/tests/korvel/component/mmdb/make_mmdb.pl '" + out + "' '" + type + "'";
  for (const auto& r : records) cmd += " '" + r + "'";
  return std::system(cmd.c_str()) == 0;
}

// What mmdblookup prints for ip (empty when it fails).
inline std::string MMDBLookup(const std::string& file, const std::string& ip) {
  std::string cmd = "mmdblookup --file '" + file + "' --ip " + ip + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

}  // namespace geotest
