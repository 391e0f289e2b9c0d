/*
 * Locates the program's files below a home directory and decides whether a given path lies inside
 * the permitted roots. FromEnvironment picks the home directory and extra roots once; Path holds
 * the resulting instance for the whole process. Path checks run on text first, through CleanSlash,
 * relPath and isLocal, and IsSafePath then repeats them with symbolic links resolved. The geodata
 * look-ups scan the home directory and record the spelling found in GeoNames, which has its own
 * mutex; mu_ guards the home directory.
 */
#include "korvel/constant/path/path.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "korvel/common/base/format.h"

namespace korvel::constant {
namespace fs = std::filesystem;
namespace {

// Keeps empty pieces: "/a//b/" gives "", "a", "", "b", "", and an empty text gives one empty
// piece. The pieces are views into p, which must outlive them.
std::vector<std::string_view> splitSlash(std::string_view p) {
  std::vector<std::string_view> out;
  size_t b = 0;
  while (b <= p.size()) {
    auto e = p.find('/', b);
    if (e == std::string_view::npos) e = p.size();
    out.push_back(p.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

// Empty parts are skipped, and a later part with a leading slash does not restart the path:
// "/home" and "/x" give "/home/x". With nothing to join the result is empty, not ".".
std::string join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!s.empty()) s += '/';
    s += p;
  }
  return s.empty() ? std::string() : CleanSlash(s);
}

// Compares code point by code point with simple case folding. U8_NEXT advances the index and
// yields a negative value for ill-formed bytes, which therefore never match a valid character.
bool equalFold(std::string_view a, std::string_view b) {
  int32_t i = 0, j = 0;
  auto na = static_cast<int32_t>(a.size()), nb = static_cast<int32_t>(b.size());
  while (i < na && j < nb) {
    UChar32 ca, cb;
    U8_NEXT(a.data(), i, na, ca);
    U8_NEXT(b.data(), j, nb, cb);
    if (ca != cb && (ca < 0 || cb < 0 || u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)))
      return false;
  }
  // Both texts must be used up, or a mere prefix would match.
  return i == na && j == nb;
}

// Only the part before the first dot counts, without trailing spaces: "con.tar.gz" and "com1 .txt"
// are reserved, "COM0" and "console" are not.
bool reservedName(std::string_view elem) {
  // Windows device names, with or without an extension, in any letter case.
  std::string base(elem.substr(0, elem.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (auto& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const char* names[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto n : names)
    if (base == n) return true;
  if (base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) && base[3] >= '1' && base[3] <= '9')
    return true;
  return false;
}

// Tells whether a relative path stays below its starting point. Names are tested before cleaning,
// so "nul/../a" is refused although it cleans to "a". After cleaning, only a leading ".." element
// can lead out: "a/../../b" becomes "../b" and fails, while "..b" is an ordinary name.
bool isLocal(std::string_view rel) {
  if (rel.empty() || rel[0] == '/' || rel.find(':') != std::string_view::npos) return false;
  for (auto e : splitSlash(rel))
    if (reservedName(e)) return false;
  std::string c = CleanSlash(rel);
  return c != ".." && c.rfind("../", 0) != 0;
}

// The path of target relative to base, both cleaned; none when one is absolute and the other not.
std::optional<std::string> relPath(std::string_view base, std::string_view target) {
  std::string b = CleanSlash(base), t = CleanSlash(target);
  // CleanSlash never returns an empty text, so reading the first character is valid.
  if ((b[0] == '/') != (t[0] == '/')) return std::nullopt;
  if (b == t) return ".";
  if (b == ".") b.clear();
  if (t == ".") t.clear();
  auto be = b.empty() ? std::vector<std::string_view>{} : splitSlash(b[0] == '/' ? std::string_view(b).substr(1) : b);
  auto te = t.empty() ? std::vector<std::string_view>{} : splitSlash(t[0] == '/' ? std::string_view(t).substr(1) : t);
  // The root "/" without its slash splits into one empty piece; it has to count as no elements at
  // all.
  if (!be.empty() && be[0].empty()) be.clear();
  if (!te.empty() && te[0].empty()) te.clear();
  size_t i = 0;
  while (i < be.size() && i < te.size() && be[i] == te[i]) ++i;
  // A ".." left in the base names an unknown directory, so no text can lead back out of it: from
  // "../x" to "y" there is no answer.
  for (size_t k = i; k < be.size(); ++k)
    if (be[k] == "..") return std::nullopt;
  std::string out;
  // One step up for each base element not shared: from "/a/b/c" to "/a/d" gives "../../d".
  for (size_t k = i; k < be.size(); ++k) out += out.empty() ? ".." : "/..";
  for (size_t k = i; k < te.size(); ++k) {
    if (!out.empty()) out += '/';
    out += te[k];
  }
  return out.empty() ? "." : out;
}

// The root itself counts as inside, through ".". Comparing whole elements keeps "/home/ab" out of
// "/home/a", where a plain prefix test would let it in.
bool within(std::string_view root, std::string_view p) {
  auto rel = relPath(root, p);
  return rel && isLocal(*rel);
}

// Links are resolved in the part of the path that exists and the rest is kept as text, so a file
// not yet created can be checked too.
std::string canonical(const std::string& p, bool& ok) {
  std::error_code ec;
  auto c = fs::weakly_canonical(fs::path(p), ec);
  ok = !ec;
  return c.string();
}

// An unset variable and other spellings, such as "yes", read as false.
bool parseBool(const std::optional<std::string>& v) {
  if (!v) return false;
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  return std::any_of(std::begin(yes), std::end(yes), [&](const char* y) { return *v == y; });
}

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// The file names last seen on disk, shared by the whole process. lookUp writes them and the
// FileName functions read them, both under mu.
struct GeoNames {
  std::mutex mu;
  std::string geoSite = "GeoSite.dat";
  std::string geoIP = "GeoIP.dat";
  std::string asn = "ASN.mmdb";
  std::string bundle = "BundleMRS.7z";
};

GeoNames& geoNames() {
  static GeoNames g;
  return g;
}

// The first non-directory entry of home (sorted by name) matching one of names in any letter case.
std::optional<std::string> findFile(const std::string& home, std::initializer_list<std::string_view> names,
                                    bool& listed) {
  std::error_code ec;
  fs::directory_iterator it(home.empty() ? "." : home, ec);
  listed = !ec;
  if (ec) return std::nullopt;
  std::vector<std::string> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    files.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, so sorting makes the choice repeatable. The file order
  // decides, not the order of names, and capitals sort first: "Geoip.db" wins over "country.mmdb".
  std::sort(files.begin(), files.end());
  for (const auto& f : files)
    for (auto n : names)
      if (equalFold(f, n)) return f;
  return std::nullopt;
}

}  // namespace

std::string CleanSlash(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  for (auto e : splitSlash(p)) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." removes the element before it. With none to remove it is dropped at the root and
      // kept in a relative path: "/../a" gives "/a", "../a/../b" gives "../b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += '/';
    s += out[i];
  }
  return s.empty() ? "." : s;
}

std::string NotSafePathText(std::string_view p, const std::vector<std::string>& roots) {
  std::string list = "[";
  for (size_t i = 0; i < roots.size(); ++i) {
    if (i) list += ' ';
    list += roots[i];
  }
  list += "]";
  return Sprintf("path is not subpath of home directory or SAFE_PATHS: %s \n allowed paths: %s", p, list);
}

std::unique_ptr<path> path::FromEnvironment(const Lookup& getenv) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<path> p(new path());
  std::string home;
  if (auto h = getenv("HOME"); h && !h->empty()) {
    home = *h;
  } else {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (!ec) home = cwd.string();
  }
  p->homeDir_ = join({home, ".config", "korvel"});
  std::error_code ec;
  bool exists = fs::exists(p->homeDir_, ec);
  if (ec || !exists) {
    // Used only when the directory under HOME is missing or cannot be checked; without this
    // variable the first choice stays, even if it does not exist yet.
    if (auto xdg = getenv("XDG_CONFIG_HOME")) p->homeDir_ = join({*xdg, "korvel"});
  }
  p->allowUnsafePath_ = parseBool(getenv("SKIP_SAFE_PATH_CHECK"));
  // Roots are separated by colons, trimmed, and skipped when blank: " /a: :/b" adds "/a" and "/b".
  if (auto sp = getenv("SAFE_PATHS"); sp && !sp->empty()) {
    size_t b = 0;
    while (b <= sp->size()) {
      auto e = sp->find(':', b);
      if (e == std::string::npos) e = sp->size();
      auto part = trimSpace(std::string_view(*sp).substr(b, e - b));
      if (!part.empty()) p->safePaths_.push_back(part);
      b = e + 1;
    }
  }
  return p;
}

std::string path::HomeDir() const {
  std::shared_lock lk(mu_);
  return homeDir_;
}

void path::SetHomeDir(std::string dir) {
  std::unique_lock lk(mu_);
  homeDir_ = std::move(dir);
}

std::string path::Cache() const { return join({HomeDir(), "cache.db"}); }

Result<std::string> path::GetAssetLocation(std::string_view name) const {
  // One copy serves both the join and the check, so a concurrent SetHomeDir cannot make them
  // disagree.
  std::string home = HomeDir();
  std::string p = join({home, name});
  if (!within(home.empty() ? "." : home, p)) return Fail(ErrNotSafePath(p));
  return p;
}

// This does not confine the path: "../x" resolves to a place outside the home directory.
// IsSafePath does the checking.
std::string path::Resolve(std::string_view p) const {
  if (!p.empty() && p[0] == '/') return std::string(p);
  return join({HomeDir(), p});
}

std::vector<std::string> path::SafePaths() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out{homeDir_};
  out.insert(out.end(), safePaths_.begin(), safePaths_.end());
  return out;
}

bool HasControlByte(std::string_view p) {
  // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and count
  // as control bytes.
  return std::any_of(p.begin(), p.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool path::IsSafePath(std::string_view raw) const {
  // Comes before the switch below, so such paths are refused even when path checking is turned
  // off.
  if (HasControlByte(raw)) return false;
  {
    // The lock must end with this block: Resolve and SafePaths take mu_ themselves, and a thread
    // may not lock a std::shared_mutex it already holds.
    std::shared_lock lk(mu_);
    if (allowUnsafePath_) return true;
  }
  std::string p = Resolve(raw);
  for (const auto& root : SafePaths()) {
    if (!within(root.empty() ? "." : root, p)) continue;
    // Lexically inside; a symbolic link on the way must not lead out of the root.
    bool okRoot = false, okPath = false;
    // The root is resolved as well, because it may itself be reached through a link. If either
    // side cannot be resolved, this root does not count as a match.
    std::string realRoot = canonical(root.empty() ? "." : root, okRoot);
    std::string realPath = canonical(p, okPath);
    if (okRoot && okPath && within(realRoot, realPath)) return true;
  }
  return false;
}

Error path::ErrNotSafePath(std::string_view p) const { return Error(NotSafePathText(p, SafePaths())); }

// Hashing turns data of any length and content into one file name of 32 hex digits; a byte 0xA7 is
// written as "a7".
std::string path::GetPathByHash(std::string_view dir, std::string_view data) const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string h;
  for (unsigned i = 0; i < n; ++i) {
    h += hex[md[i] >> 4];
    h += hex[md[i] & 15];
  }
  return join({HomeDir(), dir, h});
}

std::string path::MMDB() const {
  std::string home = HomeDir();
  bool listed = false;
  auto f = findFile(home, {"Country.mmdb", "geoip.db", "geoip.orbdb"}, listed);
  // Empty means that the home directory could not be listed; a missing file still gets a default
  // path.
  if (!listed) return "";
  return join({home, f ? *f : "geoip.orbdb"});
}

namespace {

// The member pointer selects which entry of GeoNames to update. The directory is scanned before
// the lock is taken, so slow disk access does not hold up readers of the names.
std::string lookUp(const std::string& home, std::string_view accepted, std::string GeoNames::*setting,
                   bool fallBackToLast) {
  bool listed = false;
  auto f = findFile(home, {accepted}, listed);
  if (!listed) return "";
  auto& g = geoNames();
  std::lock_guard lk(g.mu);
  if (f) {
    g.*setting = *f;
    return join({home, *f});
  }
  // With no match, ASN and BundleMRS keep the last recorded spelling, while GeoIP and GeoSite
  // return to the standard one. After "asn.MMDB" was found and then deleted, ASN still names
  // "asn.MMDB".
  return join({home, fallBackToLast ? g.*setting : std::string(accepted)});
}

}  // namespace

std::string path::ASN() const { return lookUp(HomeDir(), "ASN.mmdb", &GeoNames::asn, true); }
std::string path::BundleMRS() const { return lookUp(HomeDir(), "BundleMRS.7z", &GeoNames::bundle, true); }
std::string path::GeoIP() const { return lookUp(HomeDir(), "GeoIP.dat", &GeoNames::geoIP, false); }
std::string path::GeoSite() const { return lookUp(HomeDir(), "GeoSite.dat", &GeoNames::geoSite, false); }

path& Path() {
  // A local static is built once even when threads race here, and is ready for use by other static
  // initialisers.
  static std::unique_ptr<path> p = path::FromEnvironment([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
  return *p;
}

// Taken from the environment at start-up, before any look-up.
[[maybe_unused]] const path& kPathAtStart = Path();

void SetHomeDir(std::string dir) { Path().SetHomeDir(std::move(dir)); }

std::string GeoSiteFileName() {
  // The returned copy is made while the lock is held, since lookUp may be changing the name in
  // another thread.
  std::lock_guard lk(geoNames().mu);
  return geoNames().geoSite;
}
std::string GeoIPFileName() {
  std::lock_guard lk(geoNames().mu);
  return geoNames().geoIP;
}
std::string ASNFileName() {
  std::lock_guard lk(geoNames().mu);
  return geoNames().asn;
}
std::string BundleMRSFileName() {
  std::lock_guard lk(geoNames().mu);
  return geoNames().bundle;
}

}  // namespace korvel::constant
