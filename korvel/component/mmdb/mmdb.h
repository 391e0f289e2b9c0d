// The kernel's two MaxMind DB files: the country database (three record layouts, told apart by the database type)
// and the ASN database. Each is opened on first use and again after a reload; an opened database is shared by
// whoever holds it and closed by its last holder, so a reload never pulls it from under a running lookup.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"

namespace korvel::mmdb {

// The country database's layout, fixed when it is opened.
enum class DatabaseType : int {
  Maxmind = 0,  // a map whose "country" map holds "iso_code"
  Sing = 1,     // "sing-geoip": the record is the code
  MetaV0 = 2,   // "Kalvo-geoip0": the record is a code or an array of codes
};

class Database;

class IPReader {
 public:
  explicit IPReader(std::shared_ptr<Database> db);
  DatabaseType Type() const { return type_; }
  // The codes of the address; empty when it has no record. Maxmind codes are lower-cased, the others as stored.
  std::vector<std::string> LookupCode(const IP& ip) const;

 private:
  std::shared_ptr<Database> db_;
  DatabaseType type_;
};

class ASNReader {
 public:
  explicit ASNReader(std::shared_ptr<Database> db) : db_(std::move(db)) {}
  // The AS number as decimal text and the organisation.
  std::pair<std::string, std::string> LookupASN(const IP& ip) const;

 private:
  std::shared_ptr<Database> db_;
};

using IPReaderPtr = std::shared_ptr<const IPReader>;
using ASNReaderPtr = std::shared_ptr<const ASNReader>;

// Opens any file as a MaxMind database.
Result<std::shared_ptr<Database>> Open(const std::string& path);
// The metadata's database type.
std::string DatabaseTypeOf(const Database& db);

// The country and ASN databases of the home directory, opened on the first call after start or a reload. A file
// that does not open is an error ("Can't load MMDB: ...", "Can't load ASN: ..."); the next call tries again.
Result<IPReaderPtr> IPInstance();
Result<ASNReaderPtr> ASNInstance();
// The next instance call opens the file again; readers already handed out keep their database.
void ReloadIP();
void ReloadASN();

// True when the file opens as a MaxMind database.
bool Verify(const std::string& path);

}  // namespace korvel::mmdb
