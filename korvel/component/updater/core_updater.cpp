/*
 * Replaces the program's executable with the package that a release channel names as its latest.
 * Update drives it: it reads version.txt from the channel's folder, downloads the matching zip
 * into a work directory beside the executable, and then, in one blocking job, unpacks and checks
 * the new file, moves the current one to a backup directory and copies the new one into its place.
 * The current executable is not touched before the checks pass, and a failed copy tries to move
 * the backup back. SetReleaseFolders must have given the channel a folder beforehand, or Update
 * stops with an error.
 */
#include "korvel/common/base/blocking.h"
#include "korvel/component/updater/core_updater.h"

#include "korvel/component/updater/release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "korvel/common/base/context.h"
#include "korvel/common/base/format.h"
#include "korvel/component/geodata/fetch.h"
#include "korvel/component/http/message.h"
#include "korvel/component/updater/file_io.h"
#include "korvel/constant/features/features.h"
#include "korvel/constant/version.h"
#include "korvel/log/log.h"
#include "platform/os/os.h"

namespace korvel::updater {
namespace {

namespace fs = std::filesystem;
using file_io::closeFd;
using file_io::sysErr;
using file_io::writeAll;
using namespace std::chrono_literals;

std::mutex foldersMu;
std::string releaseFolder, alphaFolder;

std::string joinURL(std::string folder, std::string_view name) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + std::string(name);
}

// Both requests of an upgrade trust only the kernel's own roots, and only over TLS.
ca::Option zeroTrust() {
  ca::Option o;
  o.ZeroTrust = true;
  return o;
}

}  // namespace

// Update calls this on the folder alone; the version and package addresses are formed by appending
// to it, so they keep the scheme.
Error requireHTTPS(const std::string& url) {
  auto u = http::URL::Parse(url);
  if (!u) return Errorf("invalid address %q: %w", url, u.error());
  if (u->Scheme != "https") return Errorf("refusing address %q: not https", url);
  return {};
}

void SetReleaseFolders(std::string release, std::string alpha) {
  std::lock_guard lk(foldersMu);
  releaseFolder = std::move(release);
  alphaFolder = std::move(alpha);
}

CoreUpdater& DefaultCoreUpdater() {
  static CoreUpdater u;
  return u;
}

// Used twice by Update: as the start of the package name and as the name of the file expected
// inside it, so packages must follow this form in both places.
std::string CoreUpdater::CoreBaseName() {
  return Sprintf("korvel-%s-%s-%s", platform::os::OSName(), platform::os::ArchName(), features::Amd64Level);
}

// url is taken by value because Update passes a temporary and awaits the coroutine in a later
// statement; a reference would dangle by then.
boost::asio::awaitable<Result<std::string>> getLatestVersion(std::string url) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  // Made before it is awaited: g++ 12 may destroy temporaries of a co_await expression twice.
  auto op = geodata::Get(ctx, url, zeroTrust());
  auto r = co_await std::move(op);
  if (!r) {
    cancel();
    co_return Fail(Errorf("get latest version: %w", r.error()));
  }
  http::Response resp = std::move(*r);
  if (resp.StatusCode != 200) {
    resp.Body->Close();
    cancel();
    co_return Fail(Errorf("get latest version: unexpected status %s", resp.Status));
  }
  auto body = co_await resp.Body->ReadAll(65536);
  resp.Body->Close();
  cancel();
  if (!body) co_return Fail(Errorf("get latest version: %w", body.error()));
  std::string v = std::move(*body);
  while (!v.empty() && v.back() == '\n') v.pop_back();
  // Update builds the package address and its path on disk from this text, so nothing that fails
  // PlainVersionText may leave here.
  if (!PlainVersionText(v)) co_return Fail(Errorf("get latest version: invalid version text %q", v));
  co_return v;
}

// The parameters are references, so the caller's strings must outlive the awaited call; Update
// passes its own locals. A failure leaves the directory and any partial package for Update to
// remove.
boost::asio::awaitable<Error> CoreUpdater::download(const std::string& updateDir, const std::string& packagePath,
                                                    const std::string& url) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 90s);
  auto op = geodata::Get(ctx, url, zeroTrust());
  auto r = co_await std::move(op);
  if (!r) {
    cancel();
    co_return Errorf("http request failed: %w", r.error());
  }
  http::Response resp = std::move(*r);
  struct bodyCloser {
    http::BodyPtr b;
    CancelFunc cancel;
    ~bodyCloser() {
      b->Close();
      cancel();
    }
  } closeBody{resp.Body, cancel};
  if (resp.StatusCode != 200) co_return Errorf("http request failed: unexpected status %s", resp.Status);

  log::Debugln("updateDir %s", updateDir);
  // mkdir fails when the directory already exists, which is why Update clears it first.
  if (::mkdir(updateDir.c_str(), 0755) != 0) co_return Errorf("mkdir error: %w", sysErr("mkdir", updateDir));
  log::Debugln("updater: saving package to file %s", packagePath);
  int fd = ::open(packagePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) co_return sysErr("open package file", packagePath);
  log::Debugln("updater: reading http body");
  size_t copied = 0;
  Error err;
  std::byte buf[65536];
  while (copied < kMaxPackageSize) {
    size_t want = std::min(sizeof buf, kMaxPackageSize - copied);
    auto n = co_await resp.Body->Read(std::span(buf, want));
    if (!n) {
      if (!n.error().Is(ErrEOF())) err = Errorf("copy package: %w", n.error());
      break;
    }
    if ((err = writeAll(fd, reinterpret_cast<const char*>(buf), *n, packagePath))) break;
    copied += *n;
  }
  // Reaching the limit ends the loop before the end of the body is seen, so a package of exactly
  // that size is refused as well.
  if (!err && copied == kMaxPackageSize) err = Errorf("attempted to read more than %d bytes", kMaxPackageSize);
  err = closeFd(fd, packagePath, err);
  if (err) co_return err;
  log::Debugln("updater: downloaded package to file %s", packagePath);
  co_return Error();
}

Error CoreUpdater::unpack(const std::string& updateDir, const std::string& packagePath, mode_t perm) {
  log::Infoln("updater: unpacking package");
  if (packagePath.ends_with(".zip")) {
    // The name returned by the unpacker is dropped; Update looks for the file under the name it
    // computed itself.
    auto r = zipFileUnpack(packagePath, updateDir, perm);
    return r ? Error() : Errorf(".zip unpack failed: %w", r.error());
  }
  if (packagePath.ends_with(".gz")) {
    auto r = gzFileUnpack(packagePath, updateDir, perm);
    return r ? Error() : Errorf(".gz unpack failed: %w", r.error());
  }
  return Error("unknown package extension");
}

Result<std::string> CoreUpdater::zipFileUnpack(const std::string& packagePath, const std::string& updateDir,
                                               mode_t perm) {
  return ZipFileUnpack(packagePath, updateDir, perm);
}

Result<std::string> CoreUpdater::gzFileUnpack(const std::string& packagePath, const std::string& updateDir,
                                              mode_t perm) {
  return GzFileUnpack(packagePath, updateDir, perm);
}

// Moves the file rather than copying it, so exePath is vacant afterwards and the caller must fill
// or restore it. The result of mkdir is ignored because the directory may exist from an earlier
// update; if it could not be made, the rename fails and reports it. An older backup of the same
// name is replaced.
Error CoreUpdater::backup(const std::string& exePath, const std::string& backupPath, const std::string& backupDir) {
  log::Infoln("updater: backing up current ExecFile:%s to %s", exePath, backupPath);
  ::mkdir(backupDir.c_str(), 0755);
  if (::rename(exePath.c_str(), backupPath.c_str()) != 0) return sysErr("rename", exePath);
  return {};
}

Error CoreUpdater::copyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysErr("open source", src);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    Error e = sysErr("stat", src);
    ::close(in);
    return e;
  }
  // Keeps the permission bits without the file type, such as 0755 out of 0100755. open applies the
  // umask to the mode and ignores it for a file that exists, so fchmod sets it again below.
  mode_t mode = st.st_mode & 07777;
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    // Second attempt for a target that refuses writing but may be removed from its directory; one
    // that is already gone is no error.
    if (::unlink(dst.c_str()) != 0 && errno != ENOENT) {
      Error e = sysErr("remove", dst);
      ::close(in);
      return e;
    }
    out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (out < 0) {
      Error e = sysErr("open target", dst);
      ::close(in);
      return e;
    }
  }
  ::fchmod(out, mode);
  Error err;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = sysErr("copy from", src);
      break;
    }
    if (n == 0) break;
    if ((err = writeAll(out, buf, static_cast<size_t>(n), dst))) break;
  }
  ::close(in);
  err = closeFd(out, dst, err);
  if (err) return err;
  log::Infoln("updater: copy: %s to %s", src, dst);
  return {};
}

boost::asio::awaitable<Error> CoreUpdater::Update(std::string exePath, std::string channel, bool force) {
  (void)co_await lock_.Send(true);
  struct unlock {
    Chan<bool>& l;
    ~unlock() { (void)l.TryRecv(); }
  } guard{lock_};

  struct stat st {};
  if (::stat(exePath.c_str(), &st) != 0) co_return Errorf("check currentExePath %q: %w", exePath, sysErr("stat", exePath));
  const mode_t perm = st.st_mode & 07777;

  for (auto& c : channel) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An empty or unknown channel follows the running build: a version starting with "alpha" stays
  // on alpha, others on release.
  if (channel != "alpha" && channel != "release")
    channel = constant::Version.starts_with("alpha") ? "alpha" : "release";
  std::string folder;
  {
    // Copied in a short scope so that the mutex is released before the next co_await; the
    // coroutine may resume on another thread.
    std::lock_guard lk(foldersMu);
    folder = channel == "alpha" ? alphaFolder : releaseFolder;
  }
  if (folder.empty()) co_return Errorf("update error: no release address is set for channel %s", channel);
  if (auto e = requireHTTPS(folder)) co_return Errorf("update error: %w", e);

  auto op = getLatestVersion(joinURL(folder, "version.txt"));
  auto latest = co_await std::move(op);
  if (!latest) co_return latest.error();
  log::Infoln("current version %s, latest version %s", constant::Version, *latest);
  // Only equality is tested, so a differing version is installed even when it is older.
  if (*latest == constant::Version && !force)
    co_return Errorf("update error: already using latest version %s", constant::Version);

  Error result;
  const std::string base = CoreBaseName();
  const std::string packageName = base + "-" + *latest + ".zip";
  const std::string url = joinURL(folder, packageName);
  log::Infoln("updater: updating using url: %s", url);
  const fs::path exe(exePath);
  // For /opt/app/core the work directory is /opt/app, and for a bare "core" it is ".". Both
  // folders lie beside the executable, which normally keeps backup's rename inside one file
  // system.
  const std::string workDir = exe.parent_path().empty() ? "." : exe.parent_path().string();
  const std::string updateDir = workDir + "/kalvo-update";
  const std::string backupDir = workDir + "/kalvo-backup";
  const std::string packagePath = updateDir + "/" + packageName;
  const std::string newExe = updateDir + "/" + base + std::string(platform::os::ExecutableSuffix());
  log::Infoln("updateExeName: %s", newExe);
  const std::string backupPath = backupDir + "/" + exe.filename().string();

  // A folder left by an interrupted attempt would stop the download.
  std::error_code ec;
  fs::remove_all(updateDir, ec);
  do {
    auto dl = download(updateDir, packagePath, url);
    if (auto e = co_await std::move(dl)) {
      result = Errorf("downloading: %w", e);
      break;
    }
    // Unpacking, the backup and the copy are file work: off the io threads, in one job.
    auto files = runtime::Blocking([this, updateDir, packagePath, perm, newExe, exePath, backupPath, backupDir] {
      Error result;
      std::error_code ec;
      do {
        if (auto e = unpack(updateDir, packagePath, perm)) {
          result = Errorf("unpacking: %w", e);
          break;
        }
        if (!fs::is_regular_file(newExe, ec)) {
          result = Errorf("unpacking: the package holds no file named %q", fs::path(newExe).filename().string());
          break;
        }
        // The last check before the current executable is moved; a failure up to here leaves it as
        // it was.
        if (auto e = CheckExecutable(newExe)) {
          result = Errorf("unpacking: %w", e);
          break;
        }
        if (auto e = backup(exePath, backupPath, backupDir)) {
          result = Errorf("backuping: %w", e);
          break;
        }
        if (auto e = copyFile(newExe, exePath)) {
          // Put the running executable back where it was.
          ::unlink(exePath.c_str());
          // If this fails too, exePath stays vacant and the error names the backup, where the old
          // program still lies.
          if (::rename(backupPath.c_str(), exePath.c_str()) != 0)
            result = Errorf("replacing: %w (restoring %s failed: %s)", e, backupPath, std::strerror(errno));
          else
            result = Errorf("replacing: %w", e);
          break;
        }
      } while (false);
      return result;
    });
    auto filesDone = co_await std::move(files);
    // filesDone carries two levels: its own error when the job gave no result, otherwise the Error
    // the job returned, which may be empty.
    result = filesDone ? *filesDone : filesDone.error();
  } while (false);
  fs::remove_all(updateDir, ec);
  if (result)
    log::Errorln("updater: failed: %v", result);
  else
    log::Infoln("updater: finished");
  co_return result;
}

}  // namespace korvel::updater
