#include "platform/sysproxy/sysproxy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

namespace tarvolen::sysproxy {
namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr int kProcessTimeoutMs = 5000;

bool usableEntry(const std::string& e) {
  if (e.empty()) return false;
  for (unsigned char c : e)
    if (c < 0x20 || c == 0x7f || c == ',') return false;
  return true;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

class GnomeProxy final : public SystemProxy {
 public:
  GnomeProxy(std::string program, std::vector<std::pair<std::string, std::string>> env)
      : program_(std::move(program)), env_(std::move(env)) {}

  std::expected<bool, std::string> start(int port, const std::vector<std::string>& bypass) override {
    const std::string portText = std::to_string(port);
    const std::string hosts = formatStringList(usableBypassEntries(bypass));
    for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
      if (auto r = run({"set", schema, "host", quoted(kHost)}); !r) return std::unexpected(r.error());
      if (auto r = run({"set", schema, "port", portText}); !r) return std::unexpected(r.error());
    }
    if (auto r = run({"set", "org.gnome.system.proxy", "ignore-hosts", hosts}); !r) return std::unexpected(r.error());
    if (auto r = run({"set", "org.gnome.system.proxy", "mode", "'manual'"}); !r) return std::unexpected(r.error());
    // Read back: a desktop without its settings service keeps the old values and says nothing.
    auto mode = get("org.gnome.system.proxy", "mode");
    if (!mode) return std::unexpected(mode.error());
    if (*mode != "'manual'") return false;
    for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
      auto host = get(schema, "host");
      auto p = get(schema, "port");
      if (!host || !p) return std::unexpected(!host ? host.error() : p.error());
      if (*host != quoted(kHost) || *p != portText) return false;
    }
    auto ignore = get("org.gnome.system.proxy", "ignore-hosts");
    if (!ignore) return std::unexpected(ignore.error());
    auto list = parseStringList(*ignore);
    return list && *list == usableBypassEntries(bypass);
  }

  std::expected<bool, std::string> stop() override {
    if (auto r = run({"set", "org.gnome.system.proxy", "mode", "'none'"}); !r) return std::unexpected(r.error());
    auto mode = get("org.gnome.system.proxy", "mode");
    if (!mode) return std::unexpected(mode.error());
    return *mode == "'none'";
  }

 private:
  std::expected<std::string, std::string> get(const char* schema, const char* key) {
    return run({"get", schema, key});
  }

  // One gsettings call, arguments passed as they are (no shell); its trimmed output.
  std::expected<std::string, std::string> run(const std::vector<std::string>& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [k, v] : env_) env.insert(QString::fromStdString(k), QString::fromStdString(v));
    p.setProcessEnvironment(env);
    QStringList list;
    for (const auto& a : args) list << QString::fromStdString(a);
    p.start(QString::fromStdString(program_), list);
    if (!p.waitForStarted(kProcessTimeoutMs)) return std::unexpected(program_ + ": " + p.errorString().toStdString());
    if (!p.waitForFinished(kProcessTimeoutMs)) {
      p.kill();
      p.waitForFinished(1000);
      return std::unexpected(program_ + " " + args[0] + ": no answer within 5 s");
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
      return std::unexpected(program_ + " " + args[0] + " " + args[1] + " " + args[2] + ": " +
                             QString::fromUtf8(p.readAllStandardError()).trimmed().toStdString());
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toStdString();
  }

  std::string program_;
  std::vector<std::pair<std::string, std::string>> env_;
};

// kioslaverc, read and written as lines so that what we do not own stays byte for byte.
class KdeProxy final : public SystemProxy {
 public:
  explicit KdeProxy(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::expected<bool, std::string> start(int port, const std::vector<std::string>& bypass) override {
    // Appended in place: g++ 12 misreads the moved temporaries of a chain of + as out of bounds.
    std::string url = "http://";
    url.append(kHost).append(" ").append(std::to_string(port));
    std::string noProxy;
    for (const auto& e : usableBypassEntries(bypass)) noProxy += (noProxy.empty() ? "" : ",") + e;
    const std::vector<std::pair<std::string, std::string>> wanted{
        {"ProxyType", "1"}, {"httpProxy", url}, {"httpsProxy", url}, {"NoProxyFor", noProxy}};
    if (auto w = write(wanted); !w) return std::unexpected(w.error());
    return readBack(wanted);
  }

  std::expected<bool, std::string> stop() override {
    const std::vector<std::pair<std::string, std::string>> wanted{{"ProxyType", "0"}};
    if (auto w = write(wanted); !w) return std::unexpected(w.error());
    return readBack(wanted);
  }

 private:
  static constexpr const char* kGroup = "[Proxy Settings]";

  std::filesystem::path file() const { return dir_ / "kioslaverc"; }

  std::vector<std::string> readLines() const {
    std::vector<std::string> lines;
    std::ifstream in(file());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::expected<void, std::string> write(const std::vector<std::pair<std::string, std::string>>& values) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return std::unexpected("kioslaverc: " + ec.message());
    std::vector<std::string> lines = readLines();
    std::vector<bool> done(values.size(), false);
    bool inGroup = false;
    std::size_t groupEnd = lines.size();
    bool found = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (!l.empty() && l[0] == '[') {
        if (inGroup) groupEnd = i;
        inGroup = l == kGroup;
        if (inGroup) found = true;
        continue;
      }
      if (!inGroup) continue;
      const auto eq = l.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = l.substr(0, eq);
      for (std::size_t v = 0; v < values.size(); ++v) {
        if (key == values[v].first) {
          lines[i] = key + "=" + values[v].second;
          done[v] = true;
        }
      }
    }
    if (!found) {
      if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
      lines.emplace_back(kGroup);
      groupEnd = lines.size();
    } else if (inGroup) {
      groupEnd = lines.size();
    }
    std::vector<std::string> added;
    for (std::size_t v = 0; v < values.size(); ++v)
      if (!done[v]) added.push_back(values[v].first + "=" + values[v].second);
    // After the group's last key, before the blank lines that separate it from the next group.
    std::size_t at = groupEnd;
    while (at > 0 && lines[at - 1].empty()) --at;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());

    std::string text;
    for (const auto& l : lines) text += l + "\n";
    const std::filesystem::path tmp = dir_ / ("kioslaverc.tmp-" + std::to_string(::getpid()));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected("kioslaverc: cannot write " + tmp.string());
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || std::rename(tmp.c_str(), file().c_str()) != 0) {
      std::filesystem::remove(tmp, ec);
      return std::unexpected("kioslaverc: cannot replace " + file().string());
    }
    // Running KDE programs read the file again on this signal; without a session bus they read it at start.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
      QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/KIO/Scheduler"),
                                                       QStringLiteral("org.kde.KIO.Scheduler"),
                                                       QStringLiteral("reparseSlaveConfiguration"));
      signal << QString();
      bus.send(signal);
    }
    return {};
  }

  bool readBack(const std::vector<std::pair<std::string, std::string>>& values) const {
    bool inGroup = false;
    std::vector<bool> seen(values.size(), false);
    for (const auto& l : readLines()) {
      if (!l.empty() && l[0] == '[') {
        inGroup = l == kGroup;
        continue;
      }
      if (!inGroup) continue;
      for (std::size_t v = 0; v < values.size(); ++v)
        if (l == values[v].first + "=" + values[v].second) seen[v] = true;
    }
    for (bool s : seen)
      if (!s) return false;
    return true;
  }

  std::filesystem::path dir_;
};

std::filesystem::path userConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".config";
}

}  // namespace

std::vector<std::string> usableBypassEntries(const std::vector<std::string>& bypass) {
  std::vector<std::string> out;
  for (const auto& e : bypass)
    if (usableEntry(e)) out.push_back(e);
  return out;
}

std::string formatStringList(const std::vector<std::string>& items) {
  if (items.empty()) return "@as []";
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
  return out + "]";
}

std::expected<std::vector<std::string>, std::string> parseStringList(std::string_view text) {
  if (text.starts_with("@as ")) text.remove_prefix(4);
  std::size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && text[i] == ' ') ++i;
  };
  skip();
  if (i >= text.size() || text[i] != '[') return std::unexpected(std::string("not a list"));
  ++i;
  std::vector<std::string> out;
  skip();
  if (i < text.size() && text[i] == ']') return out;
  while (true) {
    skip();
    if (i >= text.size() || (text[i] != '\'' && text[i] != '"')) return std::unexpected(std::string("not a string"));
    const char q = text[i++];
    std::string item;
    while (i < text.size() && text[i] != q) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      item += text[i++];
    }
    if (i >= text.size()) return std::unexpected(std::string("unterminated string"));
    ++i;
    out.push_back(std::move(item));
    skip();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (i < text.size() && text[i] == ']') return out;
    return std::unexpected(std::string("bad separator"));
  }
}

std::unique_ptr<SystemProxy> makeGnomeProxy(std::string gsettings, std::vector<std::pair<std::string, std::string>> env) {
  return std::make_unique<GnomeProxy>(std::move(gsettings), std::move(env));
}

std::unique_ptr<SystemProxy> makeKdeProxy(std::filesystem::path configDir) {
  return std::make_unique<KdeProxy>(std::move(configDir));
}

std::unique_ptr<SystemProxy> makeDesktopProxy() {
  const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(u':', Qt::SkipEmptyParts);
  if (desktops.contains(QStringLiteral("KDE"), Qt::CaseInsensitive)) return makeKdeProxy(userConfigDir());
  const QString gsettings = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
  if (gsettings.isEmpty()) return nullptr;
  QProcess p;
  p.start(gsettings, {QStringLiteral("list-keys"), QStringLiteral("org.gnome.system.proxy")});
  if (!p.waitForFinished(kProcessTimeoutMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    return nullptr;
  }
  return makeGnomeProxy(gsettings.toStdString());
}

}  // namespace tarvolen::sysproxy
