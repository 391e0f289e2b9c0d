/*
 * Opens MaxMind databases through libmaxminddb and reads country codes and AS data from their
 * records. IPInstance and ASNInstance go through load, which keeps one shared reader per database
 * under that instance's mutex; a reload only drops that reference. A reader turns the address into
 * a record with lookup, then picks fields with value and text, following the layout that the
 * database type names.
 */
#include "korvel/component/mmdb/mmdb.h"

#include <arpa/inet.h>
#include <maxminddb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "korvel/common/base/format.h"
#include "korvel/constant/path/path.h"
#include "korvel/log/log.h"

namespace korvel::mmdb {

class Database {
 public:
  MMDB_s db{};
  // Runs for a failed Open too, which is why Open zeroes the struct before returning its error.
  ~Database() { MMDB_close(&db); }
};

namespace {

// The record of ip; found is false for a failed lookup or an address without a record.
MMDB_entry_s lookup(const Database& d, const IP& ip, bool& found) {
  found = false;
  sockaddr_storage ss{};
  if (ip.Is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr, ip.data(), 4);
  } else if (ip.Is6()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, ip.data(), 16);
  } else {
    return {};
  }
  int err = MMDB_SUCCESS;
  MMDB_lookup_result_s r = MMDB_lookup_sockaddr(&d.db, reinterpret_cast<sockaddr*>(&ss), &err);
  // A library error, such as an IPv6 address looked up in an IPv4-only database, ends like a
  // missing record.
  if (err != MMDB_SUCCESS || !r.found_entry) return {};
  found = true;
  return r.entry;
}

// Walks path from the record's root; an empty path yields the root value itself. The array ends
// with a null pointer, so a path may have at most seven keys.
bool value(MMDB_entry_s& e, MMDB_entry_data_s& out, std::initializer_list<const char*> path) {
  const char* p[8] = {};
  size_t i = 0;
  for (const char* s : path) p[i++] = s;
  p[i] = nullptr;
  return MMDB_aget_value(&e, &out, p) == MMDB_SUCCESS && out.has_data;
}

std::string text(const MMDB_entry_data_s& d) {
  if (d.type != MMDB_DATA_TYPE_UTF8_STRING) return {};
  // The library's strings point into the database and are not null-terminated, so the length must
  // come from data_size.
  return std::string(d.utf8_string, d.data_size);
}

DatabaseType typeOf(const Database& db) {
  std::string t = DatabaseTypeOf(db);
  if (t == "sing-geoip") return DatabaseType::Sing;
  if (t == "Kalvo-geoip0") return DatabaseType::MetaV0;
  // Any other type, an empty one included, is read with the country map layout.
  return DatabaseType::Maxmind;
}

struct instance {
  std::mutex mu;
  std::shared_ptr<const void> reader;  // the typed reader, or none
};

template <class R>
Result<std::shared_ptr<const R>> load(instance& in, const std::string& what, const std::string& file,
                                      std::string_view logText) {
  // Held through the open, so concurrent first callers wait and share one reader. A failure stores
  // nothing.
  std::lock_guard lk(in.mu);
  // The stored pointer has lost its type and the cast is unchecked: an instance must be loaded
  // with the same R every time.
  if (in.reader) return std::static_pointer_cast<const R>(in.reader);
  log::Infoln(logText, file);
  auto db = Open(file);
  if (!db) return Fail(Errorf("Can't load %s: %w", what, db.error()));
  auto r = std::make_shared<const R>(std::move(*db));
  in.reader = r;
  return r;
}

instance& ipInstance() {
  static instance i;
  return i;
}
instance& asnInstance() {
  static instance i;
  return i;
}

}  // namespace

// typeOf reads db_, not the moved-from parameter, so db_ must stay declared before type_; db must
// not be null.
IPReader::IPReader(std::shared_ptr<Database> db) : db_(std::move(db)), type_(typeOf(*db_)) {}

std::vector<std::string> IPReader::LookupCode(const IP& ip) const {
  std::vector<std::string> out;
  bool found = false;
  MMDB_entry_s e = lookup(*db_, ip, found);
  if (!found) return out;
  MMDB_entry_data_s d{};
  switch (type_) {
    case DatabaseType::Maxmind: {
      if (!value(e, d, {"country", "iso_code"})) break;
      std::string c = text(d);
      // Only ASCII capitals change, whatever the locale: "US" becomes "us".
      std::transform(c.begin(), c.end(), c.begin(),
                     [](unsigned char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); });
      if (!c.empty()) out.push_back(std::move(c));
      break;
    }
    case DatabaseType::Sing: {
      if (!value(e, d, {}) || d.type != MMDB_DATA_TYPE_UTF8_STRING) break;
      if (d.data_size > 0) out.push_back(text(d));
      break;
    }
    case DatabaseType::MetaV0: {
      if (!value(e, d, {})) break;
      if (d.type == MMDB_DATA_TYPE_UTF8_STRING) {
        out.push_back(text(d));
      } else if (d.type == MMDB_DATA_TYPE_ARRAY) {
        // Elements that are not texts are left out.
        uint32_t n = d.data_size;
        for (uint32_t i = 0; i < n; ++i) {
          // The library takes array indexes as decimal text, so two elements are read with the
          // paths "0" and "1".
          std::string idx = std::to_string(i);
          MMDB_entry_data_s el{};
          if (value(e, el, {idx.c_str()}) && el.type == MMDB_DATA_TYPE_UTF8_STRING) out.push_back(text(el));
        }
      }
      break;
    }
  }
  return out;
}

std::pair<std::string, std::string> ASNReader::LookupASN(const IP& ip) const {
  std::string t = DatabaseTypeOf(*db_);
  bool found = false;
  MMDB_entry_s e = lookup(*db_, ip, found);
  MMDB_entry_data_s d{};
  // With these types an address without a record gives "0" and an empty organisation, not two
  // empty texts.
  if (t == "GeoLite2-ASN" || t == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    uint32_t number = 0;
    std::string org;
    if (found) {
      if (value(e, d, {"autonomous_system_number"}) && d.type == MMDB_DATA_TYPE_UINT32) number = d.uint32;
      if (value(e, d, {"autonomous_system_organization"})) org = text(d);
    }
    return {std::to_string(number), org};
  }
  if (t == "ipinfo generic_asn_free.mmdb") {
    std::string asn, name;
    if (found) {
      if (value(e, d, {"asn"})) asn = text(d);
      if (value(e, d, {"name"})) name = text(d);
    }
    // The first two characters are cut off, so "AS64500" gives "64500"; on a text shorter than
    // two, substr would throw.
    if (asn.size() < 2) return {"", ""};
    return {asn.substr(2), name};
  }
  log::Warnln("Unsupported ASN type: %s", t);
  return {"", ""};
}

Result<std::shared_ptr<Database>> Open(const std::string& path) {
  auto db = std::make_shared<Database>();
  int rc = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &db->db);
  if (rc != MMDB_SUCCESS) {
    // MMDB_open leaves nothing to close on failure.
    std::memset(&db->db, 0, sizeof db->db);
    std::string why = MMDB_strerror(rc);
    if (rc == MMDB_IO_ERROR) why += std::string(": ") + std::strerror(errno);
    return Fail(Sprintf("open %s: %s", path, why));
  }
  return db;
}

std::string DatabaseTypeOf(const Database& db) {
  const char* t = db.db.metadata.database_type;
  return t ? std::string(t) : std::string();
}

Result<IPReaderPtr> IPInstance() {
  return load<IPReader>(ipInstance(), "MMDB", constant::Path().MMDB(), "Load MMDB file: %s");
}

Result<ASNReaderPtr> ASNInstance() {
  return load<ASNReader>(asnInstance(), "ASN", constant::Path().ASN(), "Load ASN file: %s");
}

void ReloadIP() {
  std::lock_guard lk(ipInstance().mu);
  ipInstance().reader.reset();
}

void ReloadASN() {
  std::lock_guard lk(asnInstance().mu);
  asnInstance().reader.reset();
}

// The database opened for the check is closed again when the temporary result goes.
bool Verify(const std::string& path) { return Open(path).has_value(); }

}  // namespace korvel::mmdb
