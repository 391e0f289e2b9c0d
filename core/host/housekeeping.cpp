#include "core/host/housekeeping.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "core/host/core_lock.h"
#include "core/host/dispatcher.h"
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

}  // namespace

std::string deleteFileAt(const std::string& raw) {
  auto& paths = korvel::constant::Path();
  // Refused before anything is resolved: at a NUL the system would remove a shorter path than the one checked.
  if (korvel::constant::HasControlByte(raw)) return paths.ErrNotSafePath(raw).Text();
  const fs::path target = resolveParents(paths.Resolve(raw)).value_or(fs::path());
  bool safe = false;
  if (!target.empty()) {
    for (const auto& root : paths.SafePaths()) {
      std::error_code ec;
      const fs::path realRoot = fs::weakly_canonical(root.empty() ? fs::path(".") : fs::path(root), ec);
      if (!ec && inside(realRoot, target)) {
        safe = true;
        break;
      }
    }
  }
  if (!safe) return paths.ErrNotSafePath(raw).Text();
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(target, ec);
  if (ec || !fs::exists(st)) {
    if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return "";
    return "lstat " + raw + ": " + ec.message();
  }
  if (fs::is_directory(st)) fs::remove_all(target, ec);
  else fs::remove(target, ec);
  if (ec) return "remove " + raw + ": " + ec.message();
  return "";
}

void handleDelFile(std::string path, const ActionResult& reply) {
  // File system work blocks: a thread of its own, not an io thread.
  std::thread([path = std::move(path), reply] { success(reply, deleteFileAt(path)); }).detach();
}

}  // namespace tarvolen::core
