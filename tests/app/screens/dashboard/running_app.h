// The running application inside the calling process: the window, the start-up host and the start-up sequence as
// the tarvolen executable wires them, in a temporary home with gsettings on a keyfile backend, on the X server
// DISPLAY names. The core is the real tarvolenCore, started from beside the calling program as the application
// starts it from beside itself. Used by the dashboard's Xvfb test and its frame bench.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <functional>
#include <memory>
#include <optional>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickView>
#include <QTemporaryDir>
#include <QThread>

#include "app/shell/app_host.h"
#include "app/shell/main_window.h"
#include "app/shell/startup.h"
#include "app/state/http/ip_check.h"
#include "app/state/http/ip_lookup_table.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/app_paths.h"
#include "app/state/utils/clock.h"
#include "app/ui_kit/notice_overlay_state.h"
#include "platform/instance/instance.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/signed_in_panel.h"
#include "tests/support/ports.h"

namespace tarvolen::testing {

// Turns the event loop until `done` or `limit`.
inline bool turnUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}
inline void turnFor(std::chrono::milliseconds span) {
  turnUntil([] { return false; }, span);
}

// The environment of a new home under `root`; set before the application object and the paths exist.
inline void useTemporaryHome(const QString& root) {
  auto put = [&](const char* name, const QString& sub) {
    const QString path = QDir(root).filePath(sub);
    QDir().mkpath(path);
    qputenv(name, QFile::encodeName(path));
  };
  put("HOME", QStringLiteral("home"));
  put("XDG_DATA_HOME", QStringLiteral("data"));
  put("XDG_CONFIG_HOME", QStringLiteral("config"));
  put("XDG_CACHE_HOME", QStringLiteral("cache"));
  put("XDG_RUNTIME_DIR", QStringLiteral("rt"));
  QFile(QDir(root).filePath(QStringLiteral("rt"))).setPermissions(QFile::ReadOwner | QFile::WriteOwner |
                                                                   QFile::ExeOwner);
  // The desktop's proxy settings go to $XDG_CONFIG_HOME/glib-2.0/settings/keyfile.
  qputenv("GSETTINGS_BACKEND", "keyfile");
  qunsetenv("XDG_CURRENT_DESKTOP");
  // No public lookup service is asked; a test that wants the check names local ones.
  qputenv(state::kIpLookupOriginsVariable, "");
}

// The application object as main() makes it, once per process.
inline QApplication& runningAppObject(const char* name) {
  static int argc = 1;
  static std::string program = name;
  static char* argv[] = {program.data(), nullptr};
  static QApplication* app = [] {
    auto* a = new QApplication(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tarvolen"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tarvolen"));
    QApplication::setApplicationVersion(shell::packageInfo().version);
    QQuickStyle::setStyle(QStringLiteral("Tarvolen.Style"));
    return a;
  }();
  return *app;
}

class RunningApp {
 public:
  RunningApp() : shell_(state::appClock()) {}
  ~RunningApp() {
    // A public-address check that found no data keeps its loading state for a while on the app clock; let the
    // last one end, so that no check is left waiting when the application goes.
    turnUntil([] { return false; }, state::kNoDataLoadingHold + std::chrono::milliseconds(300));
    startup_.reset();
    host_.reset();
    window_.reset();
  }

  // The start-up run as main() runs it; true once the root frame is up and the core connected and initialised.
  bool start(std::chrono::milliseconds limit) {
    home_ = state::AppPaths::instance().getHomeDirPath();
    QDir().mkpath(home_);
    // The one instance of the home, as main() takes it before the start-up.
    const instance::LockAttempt lock =
        instance::SingleInstanceLock::instance().tryLockInstanceFile(instance::instanceLockPath(home_));
    if (lock.result != instance::LockResult::acquired) return false;
    shell_.setClipboard([](const QString& text) { QGuiApplication::clipboard()->setText(text); });
    window_ = std::make_unique<shell::MainWindow>(shell_, state::appClock(), [](const QString&) {});
    host_ = std::make_unique<shell::AppHost>(home_, *window_, true);
    window_->setStoreActionSource([this] { return host_->storeAction(); });
    startup_ = std::make_unique<shell::StartupSequence>(shell_, *host_, state::appClock());
    QObject::connect(&state::GlobalAppState::instance(), &state::GlobalAppState::noticeRequested, &shell_,
                     [this](const QString& text, const models::MessageActionState& action, bool hasAction) {
                       notices_ << text;
                       if (shell_.view() != u"root") return;
                       if (hasAction) {
                         shell_.noticeState().addNotice(text, action);
                       } else {
                         shell_.noticeState().addNotice(text);
                       }
                     });
    run_.emplace(startup_->runStartup());
    // No panel here: a signed-in session stands in, so that the account shell shows the dashboard.
    return turnUntil([this] { return up(); }, limit) && seedSignedInPanel(*container());
  }

  // The profile 7 of socks5 nodes A and B on loopback `portA` and `portB` behind the Selector "pick", made
  // current; the kernel's mixed port `mixed` and its resolver on `dns`, asking 127.0.0.1 only. True once the
  // database holds the profile.
  bool useProfile(int portA, int portB, int mixed, int dns, std::chrono::milliseconds limit) {
    constexpr std::int64_t kProfile = 7;
    state::ProviderContainer& c = *container();
    QDir(home_).mkpath(QStringLiteral("profiles"));
    QFile profile(QDir(home_).filePath(QStringLiteral("profiles/7.yaml")));
    if (!profile.open(QIODevice::WriteOnly)) return false;
    const std::string yaml =
        "proxies:\n"
        "  - {name: A, type: socks5, server: 127.0.0.1, port: " + std::to_string(portA) + "}\n"
        "  - {name: B, type: socks5, server: 127.0.0.1, port: " + std::to_string(portB) + "}\n"
        "proxy-groups:\n  - {name: pick, type: select, proxies: [A, B]}\n"
        "rules:\n  - MATCH,pick\n";
    profile.write(yaml.data(), static_cast<qint64>(yaml.size()));
    profile.close();
    c.notifier(state::patchVexloConfigProvider)->updateStateIfChanged([&](const models::PatchVexloConfig& p) {
      return p.copyWith([&](models::PatchVexloConfig& n) {
        n.mixedPort = mixed;
        n.dns.listen = "127.0.0.1:" + std::to_string(dns);
        n.dns.nameserver = {"127.0.0.1"};
        n.dns.defaultNameserver = {"127.0.0.1"};
        n.dns.proxyServerNameserver = {"127.0.0.1"};
        n.dns.fallback = {};
        n.dns.nameserverPolicy = {};
        n.dns.fallbackFilter.geoip = false;
      });
    });
    models::Profile p;
    p.id = kProfile;
    p.label = "A and B";
    c.notifier(state::profilesProvider)->putProfile(p);
    // Made current only once the database has the row: a delivery of the list from before the write would drop
    // it again.
    const bool stored = turnUntil([&] {
      const auto list = c.read(state::profilesStreamProvider);
      if (!list.hasData()) return false;
      for (const auto& q : *list.value())
        if (q.id == kProfile) return true;
      return false;
    }, limit);
    if (!stored) return false;
    c.notifier(state::currentProfileIdProvider)->setState(kProfile);
    return true;
  }

  bool up() {
    auto* c = container();
    return c && shell_.view() == u"root" && c->read(state::initProvider) &&
           c->read(state::coreStatusProvider) == models::CoreStatus::connected;
  }

  state::ProviderContainer* container() const { return state::GlobalAppState::instance().container(); }
  QQuickView& view() { return window_->view(); }
  const QString& home() const { return home_; }
  const QStringList& notices() const { return notices_; }

  // The first item named `name` in the root's visual tree (the pager's pages hang there only); a visible one
  // when `visibleOnly`.
  QQuickItem* find(const QString& name, bool visibleOnly = false) {
    std::function<QQuickItem*(QQuickItem*)> walk = [&](QQuickItem* at) -> QQuickItem* {
      if (!at || (visibleOnly && !at->isVisible())) return nullptr;
      if (at->objectName() == name) return at;
      for (QQuickItem* child : at->childItems())
        if (QQuickItem* hit = walk(child)) return hit;
      return nullptr;
    };
    return walk(view().contentItem());
  }

 private:
  shell::ShellState shell_;
  QString home_;
  QStringList notices_;
  std::unique_ptr<shell::MainWindow> window_;
  std::unique_ptr<shell::AppHost> host_;
  std::unique_ptr<shell::StartupSequence> startup_;
  std::optional<QCoro::Task<void>> run_;
};

using Peer = ::tarvolen::testing::LoopbackPeer;

// The body curl fetches from the origin through the HTTP proxy on `proxyPort`, or "".
inline QString curlThrough(int proxyPort, int origin) {
  QProcess curl;
  curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("10"),
                                      QStringLiteral("-x"), QStringLiteral("http://127.0.0.1:%1").arg(proxyPort),
                                      QStringLiteral("http://127.0.0.1:%1/page.txt").arg(origin)});
  if (!curl.waitForFinished(15000)) return {};
  return QString::fromUtf8(curl.readAllStandardOutput());
}

// The pid of this process's child running `name`, or 0.
inline qint64 childProcessNamed(const QString& name) {
  const qint64 parent = ::getpid();
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool numeric = false;
    const qint64 pid = entry.toLongLong(&numeric);
    if (!numeric) continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromUtf8(stat.readAll());
    // "pid (comm) state ppid ..."
    const qsizetype open = text.indexOf(u'(');
    const qsizetype close = text.lastIndexOf(u')');
    const QStringList rest = text.mid(close + 2).split(u' ');
    if (text.mid(open + 1, close - open - 1) == name && rest.size() > 1 && rest[1].toLongLong() == parent &&
        rest[0] != u"Z")
      return pid;
  }
  return 0;
}

}  // namespace tarvolen::testing
