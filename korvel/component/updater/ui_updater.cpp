/*
 * Fetches a UI archive into memory, unpacks it into a temporary folder and swaps the result into
 * the configured UI folder. Both public downloads take the process-wide lock and then run
 * downloadUI, which checks the target, downloads, and hands the file work to a blocking job;
 * install does the final swap and the rollback. The lock must be held around downloadUI, because
 * the job and install use fixed folder names that a second run would wipe. The updater in force
 * sits in a slot of its own, guarded by a mutex.
 */
#include "korvel/component/updater/ui_updater.h"

#include <filesystem>
#include <mutex>
#include <vector>

#include "korvel/common/base/blocking.h"
#include "korvel/common/base/chan.h"
#include "korvel/common/base/context.h"
#include "korvel/common/base/format.h"
#include "korvel/component/geodata/fetch.h"
#include "korvel/component/updater/core_updater.h"
#include "korvel/component/updater/ui_unpack.h"
#include "korvel/constant/path/path.h"
#include "korvel/log/log.h"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One download at a time in the process: the updater of an older configuration and that of the new one share
// the temporary folder and may share the UI folder.
Chan<bool>& downloadLock() {
  // Capacity one makes the channel a lock that a coroutine can wait on: Send puts the token in,
  // suspending while another is there, and TryRecv takes it out. It is never deleted, so tasks
  // still running at exit can use it.
  static auto* c = new Chan<bool>(1);
  return *c;
}

std::mutex currentMu;
std::shared_ptr<UIUpdater>& currentSlot() {
  static auto* u = new std::shared_ptr<UIUpdater>();
  return *u;
}

// Whether path is the home directory or a folder above it: emptying it would take the home with it.
bool holdsHome(const std::string& path) {
  std::error_code ec;
  fs::path ui = fs::weakly_canonical(fs::absolute(path, ec), ec).lexically_normal();
  fs::path home = fs::weakly_canonical(fs::absolute(constant::Path().HomeDir(), ec), ec).lexically_normal();
  auto rel = home.lexically_relative(ui);
  // With home /srv/k, a UI path of /srv gives "k" and /srv/k gives ".", both refused; /srv/k/ui
  // gives ".." and passes. Empty means that no relative path exists, as between different roots.
  if (rel.empty()) return false;
  auto first = rel.begin();
  return first == rel.end() || *first == "." || *first != "..";
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> downloadForBytes(std::string url) {
  if (auto e = requireHTTPS(url)) co_return Fail(e);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 90s);
  auto op = geodata::Get(ctx, url);
  auto r = co_await std::move(op);
  if (!r) {
    cancel();
    co_return Fail(r.error());
  }
  http::Response resp = std::move(*r);
  std::vector<uint8_t> out;
  Error err;
  std::byte buf[65536];
  for (;;) {
    auto n = co_await resp.Body->Read(std::span(buf, sizeof buf));
    if (!n) {
      // End of stream is the normal way out; any other read error fails the call and drops the
      // bytes gathered so far.
      if (!n.error().Is(ErrEOF())) err = n.error();
      break;
    }
    // Tested before appending, so out never exceeds 67108864 bytes, and an archive of exactly that
    // size still passes.
    if (out.size() + *n > kMaxUIArchiveSize) {
      err = Error(Sprintf("archive exceeds %d bytes", kMaxUIArchiveSize));
      break;
    }
    auto* b = reinterpret_cast<const uint8_t*>(buf);
    out.insert(out.end(), b, b + *n);
  }
  resp.Body->Close();
  cancel();
  if (err) co_return Fail(err);
  co_return out;
}

void removeEntries(const std::string& dir) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // Separate from ec, which drives the loop: an entry that can't be removed is skipped and the
    // rest still go.
    std::error_code rec;
    fs::remove_all(it->path(), rec);
  }
}

// After a good unpack: the old UI aside, the new one in, the old one dropped (or put back on failure).
Error install(const std::string& tmpDir, const std::string& uiPath) {
  const std::string aside = constant::Path().Resolve("downloadUI.old");
  std::error_code ec;
  // Leftovers of an interrupted run would otherwise mix with the UI set aside now and come back
  // with it on a rollback.
  fs::remove_all(aside, ec);
  log::Debugln("cleanupFolder: %s", uiPath);
  const bool existed = fs::exists(uiPath, ec);
  if (existed) {
    fs::create_directories(aside, ec);
    if (auto err = moveEntries(uiPath, aside)) {
      (void)moveEntries(aside, uiPath);
      fs::remove_all(aside, ec);
      return Errorf("cleanup exist file error: %w", err);
    }
  } else {
    log::Infoln("dir %s does not exist, creating", uiPath);
    fs::create_directories(uiPath, ec);
    if (ec) log::Warnln("create dir %s error: %s", uiPath, ec.message());
  }
  log::Debugln("moveFolder from %s to %s", tmpDir, uiPath);
  if (auto err = moveDir(tmpDir, uiPath)) {
    if (existed) {
      // A failed move may have left some new entries here; they go first to clear the way for the
      // old ones.
      removeEntries(uiPath);
      if (auto back = moveEntries(aside, uiPath)) log::Errorln("restore old UI to %s error: %s", uiPath, back);
    }
    fs::remove_all(aside, ec);
    return Errorf("move UI folder failed: %w", err);
  }
  fs::remove_all(aside, ec);
  return {};
}

}  // namespace

boost::asio::awaitable<Error> UIUpdater::downloadUI() {
  // Checked before anything is fetched, since install empties this folder.
  if (holdsHome(externalUIPath_))
    co_return Errorf("prepare UI path failed: %w",
                     Error(Sprintf("UI folder %s is or holds the home directory", externalUIPath_)));
  auto fetch = downloadForBytes(externalUIURL_);
  auto data = co_await std::move(fetch);
  if (!data) co_return Errorf("can't download file: %w", data.error());

  const std::string tmpDir = constant::Path().Resolve("downloadUI.tmp");
  const std::string uiPath = externalUIPath_;
  auto job = runtime::Blocking([tmpDir, uiPath, bytes = std::move(*data)]() -> Error {
    std::error_code ec;
    fs::remove_all(tmpDir, ec);
    struct cleanup {
      const std::string& dir;
      // Runs on every return from the job, so a failed unpack leaves no partial tree for later.
      ~cleanup() {
        std::error_code e;
        fs::remove_all(dir, e);
      }
    } dropTmp{tmpDir};
    fs::create_directories(tmpDir, ec);
    log::Debugln("extractedFolder: %s", tmpDir);
    if (auto err = extract(bytes, tmpDir)) return Errorf("can't extract compressed file: %w", err);
    return install(tmpDir, uiPath);
  });
  auto r = co_await std::move(job);
  co_return r ? *r : r.error();
}

boost::asio::awaitable<Error> UIUpdater::DownloadUI() {
  (void)co_await downloadLock().Send(true);
  struct unlock {
    ~unlock() { (void)downloadLock().TryRecv(); }
  } guard;
  auto op = downloadUI();
  co_return co_await std::move(op);
}

boost::asio::awaitable<void> UIUpdater::AutoDownloadUI() {
  if (!autoDownloadUI_) co_return;
  (void)co_await downloadLock().Send(true);
  struct unlock {
    ~unlock() { (void)downloadLock().TryRecv(); }
  } guard;
  std::error_code ec;
  // Looked at under the lock, so an updater that waited while another filled the same folder finds
  // entries and skips. A missing folder sets ec, and the download goes ahead.
  if (auto it = fs::directory_iterator(externalUIPath_, ec); !ec && it != fs::directory_iterator()) {
    log::Infoln("UI already exists, skip downloading");
    co_return;
  }
  log::Infoln("External UI downloading ...");
  auto op = downloadUI();
  if (auto err = co_await std::move(op)) log::Errorln("Error downloading UI: %s", err);
}

std::shared_ptr<UIUpdater> NewUiUpdater(std::string externalUI, std::string externalUIURL,
                                        std::string externalUIName) {
  bool autoDownload = false;
  std::string path;
  if (!externalUI.empty()) {
    autoDownload = true;
    path = constant::Path().Resolve(externalUI);
  } else {
    path = (fs::path(constant::Path().HomeDir()) / "ui").string();
  }
  if (!externalUIName.empty()) {
    // A name alone is enough to arm the download: an empty externalUI with "dash" gives ui/dash
    // under the home directory.
    autoDownload = true;
    path = (fs::path(path) / externalUIName).string();
  }
  return std::make_shared<UIUpdater>(std::move(externalUIURL), std::move(path), autoDownload);
}

void SetCurrentUIUpdater(std::shared_ptr<UIUpdater> u) {
  std::lock_guard lk(currentMu);
  currentSlot() = std::move(u);
}

std::shared_ptr<UIUpdater> CurrentUIUpdater() {
  std::lock_guard lk(currentMu);
  // Returns a copy, so the updater stays alive for a caller even if it is replaced meanwhile; null
  // until one is set.
  return currentSlot();
}

}  // namespace korvel::updater
