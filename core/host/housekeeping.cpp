#include "core/host/housekeeping.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define TV_SANITIZER_ALLOCATOR 1
#endif
#endif

#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "core/host/core_lock.h"
#include "core/host/dispatcher.h"
#include "core/host/link.h"
#include "core/host/state.h"
#include "korvel/component/dialer/health.h"
#include "korvel/component/iface/iface.h"
#include "korvel/component/mmdb/mmdb.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/component/updater/updater.h"
#include "korvel/constant/path/path.h"
#include "korvel/log/log.h"
#include "korvel/tunnel/statistic/manager.h"

namespace tarvolen::core {

namespace fs = std::filesystem;

bool handleInitVexlo(std::string_view data) {
  auto params = decodeInitParams(data);
  if (!params) return false;
  // A core with more rights than its user must not take that user's word for someone else's folder.
  const uid_t user = pipePeer().value_or(::getuid());
  struct stat st {};
  if (::stat(params->homeDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != user) {
    korvel::log::Errorln("initVexlo refused: home directory %s is not a directory owned by uid %d", params->homeDir,
                         user);
    return false;
  }
  korvel::constant::SetHomeDir(params->homeDir);
  setInitialised(true);
  return true;
}

bool handleResetConnections() {
  korvel::iface::FlushCache();
  korvel::dialer::ResetTCPDialHealth();
  korvel::resolver::ResetConnection();
  return true;
}

std::string handleGetMemory() { return std::to_string(korvel::statistic::DefaultManager().Memory()); }

bool handleForceGC() {
  korvel::log::Infoln("[APP] request force GC");
  ::malloc_trim(0);
#ifdef TV_SANITIZER_ALLOCATOR
  // The instrumented build's allocator is not glibc's: it keeps freed pages until told, as glibc's does.
  __sanitizer_purge_allocator();
#endif
  return true;
}

std::string countryCodeOf(std::string_view text) {
  const auto ip = korvel::IP::Parse(text);
  if (!ip) return "";
  auto reader = korvel::mmdb::IPInstance();
  if (!reader) return "";
  const auto codes = (*reader)->LookupCode(*ip);
  return codes.empty() ? "" : codes.front();
}

void handleGetCountryCode(std::string text, const ActionResult& reply) {
  korvel::runtime::Spawn([](std::string text, ActionResult reply) -> korvel::runtime::Task<void> {
    auto guard = co_await coreLock().Lock();
    success(reply, countryCodeOf(text));
  }(std::move(text), reply));
}

void handleUpdateGeoData(std::string_view kind) {
  korvel::updater::Task<korvel::Error> (*update)() = nullptr;
  if (kind == "GEOIP") update = korvel::updater::UpdateGeoIp;
  else if (kind == "GEOSITE") update = korvel::updater::UpdateGeoSite;
  else if (kind == "MMDB") update = korvel::updater::UpdateMMDB;
  else if (kind == "ASN") update = korvel::updater::UpdateASN;
  if (!update) return;
  // The updater reports the outcome through its status hook.
  korvel::runtime::Spawn([](korvel::updater::Task<korvel::Error> (*update)()) -> korvel::runtime::Task<void> {
    (void)co_await update();
  }(update));
}

namespace {

bool inside(const fs::path& root, const fs::path& p) {
  const fs::path rel = p.lexically_relative(root);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

// The path with every directory on the way resolved (links and ".." as the system follows them) and the last
// component kept as written, so a final link names the link itself.
std::optional<fs::path> resolveParents(const fs::path& p) {
  std::error_code ec;
  fs::path clean = p;
  while (clean.has_relative_path() && clean.filename().empty()) clean = clean.parent_path();  // "dir/"
  const fs::path name = clean.filename();
  if (name == "." || name == "..") {
    fs::path all = fs::weakly_canonical(clean, ec);
    if (ec) return std::nullopt;
    return all;
  }
  fs::path parent = fs::weakly_canonical(clean.parent_path(), ec);
  if (ec) return std::nullopt;
  return parent / name;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string refused(const std::string& raw) {
  return "path is not inside the profiles or scripts folder of the home directory: " + raw;
}

std::string systemText(int e) { return std::error_code(e, std::system_category()).message(); }

}  // namespace

std::string deleteFileAt(const std::string& raw) {
  auto& paths = korvel::constant::Path();
  // Refused before anything is resolved: at a NUL the system would remove a shorter path than the one checked.
  if (korvel::constant::HasControlByte(raw)) return refused(raw);
  const fs::path target = resolveParents(paths.Resolve(raw)).value_or(fs::path());
  std::error_code ec;
  const fs::path home = fs::weakly_canonical(fs::path(paths.HomeDir()).lexically_normal(), ec);
  if (target.empty() || ec || !target.is_absolute() || !home.is_absolute()) return refused(raw);
  bool safe = false;
  for (const char* folder : kDataFolders) safe = safe || inside(home / folder, target);
  if (!safe) return refused(raw);
  // Walked down from / without following a link, so a folder swapped for one after the check leads nowhere.
  Fd dir{::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return "lstat " + raw + ": " + systemText(errno);
  for (const auto& part : target.parent_path().relative_path()) {
    Fd next{::openat(dir.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (next.fd < 0) {
      const int e = errno;
      if (e == ENOENT) return "";
      if (e == ELOOP || e == ENOTDIR) return refused(raw);
      return "lstat " + raw + ": " + systemText(e);
    }
    std::swap(dir.fd, next.fd);
  }
  const std::string name = target.filename().string();
  struct stat st {};
  if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "";
    return "lstat " + raw + ": " + systemText(errno);
  }
  if (S_ISDIR(st.st_mode)) return "remove " + raw + ": refusing to delete a directory";
  if (::unlinkat(dir.fd, name.c_str(), 0) != 0) return "remove " + raw + ": " + systemText(errno);
  return "";
}

void handleDelFile(std::string path, const ActionResult& reply) {
  // File system work blocks: a thread of its own, not an io thread.
  std::thread([path = std::move(path), reply] { success(reply, deleteFileAt(path)); }).detach();
}

}  // namespace tarvolen::core
