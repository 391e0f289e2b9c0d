// Geodata costs: reading one list out of a 20 MB GeoSite file with the standard loader (and building its
// matcher), and country lookups through the MaxMind reader next to a bare libmaxminddb loop on the same file.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <maxminddb.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "korvel/component/geodata/geodata.h"
#include "korvel/component/mmdb/mmdb.h"
#include "korvel/constant/path/path.h"

namespace {

namespace fs = std::filesystem;
using namespace korvel;

// Both halves generate their data once, in a temporary directory named after the process and set
// as the program's home directory. The GeoSite half has a child process write the list file, then
// times loading one list and building its matcher while reporting peak memory. The country half
// has a Perl script write a database, then sends the same 4096 addresses through the project's
// reader and through libmaxminddb directly. The fixed random seeds make runs comparable.
const fs::path& home() {
  static const fs::path h = [] {
    auto p = fs::temp_directory_path() / ("geodata-bench-" + std::to_string(::getpid()));
    fs::create_directories(p);
    constant::SetHomeDir(p.string());
    return p;
  }();
  return h;
}

// Linux reports ru_maxrss in KiB. It is a high-water mark that does not fall when memory is freed,
// so it can't show the cost of a single iteration.
double peakRSSMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// About 20 MB: 400 lists of 1,600 records each, the wanted list "target" last. Made in a child process, so
// that the peak resident size of this one is the loader's.
void writeGeoSite() {
  // The library may call the benchmark several times, but the file is written once per process.
  static bool done = false;
  if (done) return;
  done = true;
  // Must come before the fork: the directory name contains the process id, so a first call in the
  // child would create a different directory from the parent's.
  const fs::path& dir = home();
  pid_t child = ::fork();
  if (child > 0) {
    int st = 0;
    ::waitpid(child, &st, 0);
    constant::Path().GeoSite();
    return;
  }
  router::GeoSiteList all;
  std::mt19937 rng(7);
  auto add = [&](const std::string& code, int n) {
    auto* e = all.add_entry();
    e->set_country_code(code);
    for (int i = 0; i < n; ++i) {
      auto* d = e->add_domain();
      // Of 1,600 records, every tenth is Full, which gives 160, and the other 1,440 are
      // RootDomain; every fifth, 320 in all, also carries the attribute.
      d->set_type(i % 10 == 0 ? router::Domain::Full : router::Domain::RootDomain);
      d->set_value("host" + std::to_string(rng() % 1000000) + ".example" + std::to_string(i % 97) + ".com");
      if (i % 5 == 0) d->add_attribute()->set_key("ads");
    }
  };
  for (int l = 0; l < 399; ++l) add("list" + std::to_string(l), 1600);
  // Being last, it makes a search from the start of the file pass the 399 other lists.
  add("target", 1600);
  // The temporary stream is destroyed at the end of this statement, which flushes the file. That
  // matters because _exit runs no destructors and flushes no buffers.
  std::ofstream(dir / "GeoSite.dat", std::ios::binary) << all.SerializeAsString();
  ::_exit(0);
}

void BM_StandardLoaderOneList(benchmark::State& state) {
  writeGeoSite();
  // Taken after the file exists and before the first load, as the baseline for the peak reported
  // below.
  double before = peakRSSMiB();
  for (auto _ : state) {
    auto loader = geodata::GetGeoDataLoader("standard");
    auto list = (*loader)->LoadGeoSite("target");
    if (!list) {
      state.SkipWithError(list.error().Text().c_str());
      break;
    }
    auto m = router::NewSuccinctMatcherGroup(*list);
    benchmark::DoNotOptimize(m);
  }
  state.counters["file_MB"] = static_cast<double>(fs::file_size(home() / "GeoSite.dat")) / 1e6;
  state.counters["peak_rss_MiB"] = peakRSSMiB();
  state.counters["rss_before_MiB"] = before;
}
BENCHMARK(BM_StandardLoaderOneList)->Unit(benchmark::kMillisecond);

// A country database of 20,000 /24 networks, written by the tests' Perl fixture writer.
const std::string& countryDB() {
  static const std::string path = [] {
    std::string recs = (home() / "records.txt").string();
    {
      std::ofstream out(recs);
      const char* codes[] = {"US", "DE", "JP", "CN", "FR"};
      for (int i = 0; i < 20000; ++i)
        out << (1 + i / 256) << "." << (i % 256) << ".0.0/24={\"country\":{\"iso_code\":\"" << codes[i % 5]
            << "\"}}\n";
    }
    std::string db = (home() / "Country.mmdb").string();
    std::string cmd = std::string("perl ") + TARVOLEN_SOURCE_DIR + "/tests/korvel/component/mmdb/make_mmdb.pl '" + db +
                      "' GeoLite2-Country '@" + recs + "'";
    // A lookup benchmark without its database would mean nothing, so a failed script ends the
    // process.
    if (std::system(cmd.c_str()) != 0) std::abort();
    return db;
  }();
  return path;
}

// Uses the same formula as countryDB, so each address falls inside a recorded network; only the
// last byte is free within the /24. The count is a power of two, which lets callers wrap their
// index with & 4095.
std::vector<IP> addresses() {
  std::vector<IP> out;
  std::mt19937 rng(3);
  for (int i = 0; i < 4096; ++i) {
    uint32_t n = rng() % 20000;
    out.push_back(IP::V4(static_cast<uint8_t>(1 + n / 256), static_cast<uint8_t>(n % 256), 0,
                         static_cast<uint8_t>(rng() % 256)));
  }
  return out;
}

void BM_ReaderLookupCode(benchmark::State& state) {
  auto db = mmdb::Open(countryDB());
  mmdb::IPReader r(*db);
  auto ips = addresses();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    auto codes = r.LookupCode(ips[i++ & 4095]);
    hits += codes.size();
    benchmark::DoNotOptimize(codes);
  }
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Codes returned per lookup, so 1 means that each address gave one code on average.
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReaderLookupCode);

void BM_BareLibmaxminddb(benchmark::State& state) {
  MMDB_s db{};
  if (MMDB_open(countryDB().c_str(), MMDB_MODE_MMAP, &db) != MMDB_SUCCESS) std::abort();
  auto ips = addresses();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    const IP& ip = ips[i++ & 4095];
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // sin_addr is in network byte order, so the address bytes are copied as they stand, without
    // htonl.
    std::memcpy(&sa.sin_addr, ip.data(), 4);
    int err = 0;
    auto res = MMDB_lookup_sockaddr(&db, reinterpret_cast<sockaddr*>(&sa), &err);
    MMDB_entry_data_s d{};
    // The null pointer ends the variable list of path keys. The string found is not
    // null-terminated and lies in the mapped file, so it is copied by its length while the
    // database is open.
    if (res.found_entry && MMDB_get_value(&res.entry, &d, "country", "iso_code", nullptr) == MMDB_SUCCESS &&
        d.has_data) {
      // The same work as the reader: a lower-cased copy of the code.
      std::string c(d.utf8_string, d.data_size);
      // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
      // first.
      for (auto& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      hits += !c.empty();
      benchmark::DoNotOptimize(c);
    }
  }
  MMDB_close(&db);
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["hit_ratio"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BareLibmaxminddb);

}  // namespace

BENCHMARK_MAIN();
