/*
 * Switches the desktop's proxy on and off, through gsettings child processes for GNOME and by
 * rewriting kioslaverc for KDE. Both backends write their settings and then read them back, so the
 * returned bool tells what is stored, not merely that the write ran. BackedUpProxy wraps either
 * one and keeps the user's former settings in a JSON file, saved before the first start and
 * restored by stop. That file, not the object, carries the state from one run to the next.
 * makeDesktopProxy chooses the backend but does not add the backup; withBackup does that.
 */
#include "platform/sysproxy/sysproxy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <tuple>

#include <QDBusConnection>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDBusMessage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

namespace tarvolen::sysproxy {
namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr int kProcessTimeoutMs = 5000;

// Tested as unsigned char so that the bytes of UTF-8 text, 0x80 and up, pass; as a signed char
// they would be negative and fall under 0x20.
bool usableEntry(const std::string& e) {
  if (e.empty()) return false;
  for (unsigned char c : e)
    if (c < 0x20 || c == 0x7f || c == ',') return false;
  return true;
}

// A GVariant string in single quotes, with backslash and single quote escaped: it's becomes
// 'it\'s'. parseStringList undoes this.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Works on GVariant text throughout: strings are written and compared with their quotes
// ('manual'), the port as a bare number. Each key read or written is a child process of its own,
// so one start makes many blocking calls.
class GnomeProxy final : public SystemProxy {
 public:
  GnomeProxy(std::string program, std::vector<std::pair<std::string, std::string>> env)
      : program_(std::move(program)), env_(std::move(env)) {}

  std::expected<bool, std::string> start(int port, const std::vector<std::string>& bypass) override {
    const std::string portText = std::to_string(port);
    const std::string hosts = formatStringList(usableBypassEntries(bypass));
    // Hosts, ports and the ignore list are written before the mode, so the desktop does not switch
    // to manual while they still hold older values. A failure on the way returns before the mode
    // is touched.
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
    // Compared as parsed lists, not as text, because gsettings may print an entry in double quotes
    // where quoted wrote single ones. Order and duplicates count, and an answer that does not
    // parse gives false.
    return list && *list == usableBypassEntries(bypass);
  }

  std::expected<bool, std::string> stop() override {
    // Only the mode changes; host, port and ignore list keep what start wrote, which has no effect
    // while the mode is 'none'.
    if (auto r = run({"set", "org.gnome.system.proxy", "mode", "'none'"}); !r) return std::unexpected(r.error());
    auto mode = get("org.gnome.system.proxy", "mode");
    if (!mode) return std::unexpected(mode.error());
    return *mode == "'none'";
  }

  std::string name() const override { return "gnome"; }

  std::expected<Settings, std::string> save() override {
    Settings out;
    for (const auto& [schema, key] : kSaved) {
      auto v = get(schema, key);
      if (!v) return std::unexpected(v.error());
      // The name joins schema and key with a space, as in "org.gnome.system.proxy mode", and
      // restore looks for just that form. The value stays as gsettings printed it, quotes
      // included, so that it can be handed back to `set` unchanged.
      out.emplace_back(std::string(schema) + " " + key, *v);
    }
    return out;
  }

  std::expected<bool, std::string> restore(const Settings& settings) override {
    // Only the keys a backup of ours holds are written, whatever the file says.
    std::vector<std::tuple<const char*, const char*, std::string>> wanted;
    // Writes in the order of the settings given, so the mode comes last only because save stored
    // it last.
    for (const auto& [name, value] : settings) {
      for (const auto& [schema, key] : kSaved) {
        if (name != std::string(schema) + " " + key) continue;
        // A key without a value goes back to the schema's default. It is not added to wanted,
        // since there is no saved text to compare it with.
        auto r = value ? run({"set", schema, key, *value}) : run({"reset", schema, key});
        if (!r) return std::unexpected(r.error());
        if (value) wanted.emplace_back(schema, key, *value);
      }
    }
    // The check waits until all keys are written; comparing plain text is enough, as the saved
    // values came from the same `gsettings get`.
    for (const auto& [schema, key, value] : wanted) {
      auto now = get(schema, key);
      if (!now) return std::unexpected(now.error());
      if (*now != value) return false;
    }
    return true;
  }

  std::expected<bool, std::string> clearOwn() override {
    auto mode = get("org.gnome.system.proxy", "mode");
    if (!mode) return std::unexpected(mode.error());
    if (*mode != "'manual'") return true;
    bool ours = false;
    for (const char* schema : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https"}) {
      auto host = get(schema, "host");
      if (!host) return std::unexpected(host.error());
      // One of the two hosts pointing here is enough, which also catches a start that was broken
      // off or a setting changed in part afterwards.
      ours = ours || *host == quoted(kHost);
    }
    if (!ours) return true;
    return stop();
  }

 private:
  // What start changes, the mode last so that a restore switches only once the rest is back.
  static constexpr std::pair<const char*, const char*> kSaved[] = {
      {"org.gnome.system.proxy.http", "host"},  {"org.gnome.system.proxy.http", "port"},
      {"org.gnome.system.proxy.https", "host"}, {"org.gnome.system.proxy.https", "port"},
      {"org.gnome.system.proxy", "ignore-hosts"}, {"org.gnome.system.proxy", "mode"}};

  std::expected<std::string, std::string> get(const char* schema, const char* key) {
    return run({"get", schema, key});
  }

  // One gsettings call, arguments passed as they are (no shell); its trimmed output.
  std::expected<std::string, std::string> run(const std::vector<std::string>& args) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Laid over the inherited environment, so an entry of env_ replaces a variable of the same
    // name.
    for (const auto& [k, v] : env_) env.insert(QString::fromStdString(k), QString::fromStdString(v));
    p.setProcessEnvironment(env);
    QStringList list;
    for (const auto& a : args) list << QString::fromStdString(a);
    p.start(QString::fromStdString(program_), list);
    if (!p.waitForStarted(kProcessTimeoutMs)) return std::unexpected(program_ + ": " + p.errorString().toStdString());
    // The waits add up: as much as 5 s to start, 5 s to finish and 1 s after the kill, for one
    // call. The "5 s" in the message is fixed text and has to follow kProcessTimeoutMs.
    if (!p.waitForFinished(kProcessTimeoutMs)) {
      p.kill();
      p.waitForFinished(1000);
      return std::unexpected(program_ + " " + args[0] + ": no answer within 5 s");
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
      std::string what = program_;
      // Names the command, schema and key but leaves out a fourth argument, the value being set:
      // "gsettings set org.gnome.system.proxy mode: ...".
      for (std::size_t i = 0; i < args.size() && i < 3; ++i) what.append(" ").append(args[i]);
      return std::unexpected(what + ": " + QString::fromUtf8(p.readAllStandardError()).trimmed().toStdString());
    }
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toStdString();
  }

  std::string program_;
  std::vector<std::pair<std::string, std::string>> env_;
};

// The whole text, replaced in one rename so that a crash leaves the old file or the new one; owner-only.
std::expected<void, std::string> writeAtomically(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(file.string() + ": " + ec.message());
  // In the target's own folder, because rename is atomic only within one file system. The process
  // id keeps two running programs from sharing a temporary file, and a leftover under the same
  // name is unlinked first, as O_EXCL would otherwise refuse it.
  const std::filesystem::path tmp = file.string() + ".tmp-" + std::to_string(::getpid());
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot write " + tmp.string());
  // A short write counts as a failure. The fsync comes before the rename so that after a crash the
  // final name does not stand for data that never reached the disk.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // Until the rename succeeds the old file is untouched, so on failure only the temporary file has
  // to go.
  if (!ok || std::rename(tmp.c_str(), file.c_str()) != 0) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected("cannot replace " + file.string());
  }
  return {};
}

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
    // All four keys go into one write, so a reader of the file sees the old set or the new one,
    // not a mixture.
    const Values wanted{{"ProxyType", "1"}, {"httpProxy", url}, {"httpsProxy", url}, {"NoProxyFor", noProxy}};
    if (auto w = write(wanted); !w) return std::unexpected(w.error());
    return readBack(wanted);
  }

  std::expected<bool, std::string> stop() override {
    const Values wanted{{"ProxyType", "0"}};
    if (auto w = write(wanted); !w) return std::unexpected(w.error());
    return readBack(wanted);
  }

  std::string name() const override { return "kde"; }

  std::expected<Settings, std::string> save() override {
    Settings out;
    // A key missing from the file is saved without a value, and restore then removes it again
    // instead of writing an empty one.
    for (const char* key : kSaved) out.emplace_back(key, value(key));
    return out;
  }

  std::expected<bool, std::string> restore(const Settings& settings) override {
    Values wanted;
    for (const auto& [key, v] : settings)
      for (const char* own : kSaved)
        if (key == own && (!v || usableValue(*v))) wanted.emplace_back(key, v);
    // With no usable key of ours in the backup there is nothing to put back, and the file is not
    // rewritten.
    if (wanted.empty()) return true;
    if (auto w = write(wanted); !w) return std::unexpected(w.error());
    return readBack(wanted);
  }

  std::expected<bool, std::string> clearOwn() override {
    // A missing ProxyType also compares unequal to "1" and so counts as no proxy of ours.
    if (value("ProxyType") != "1") return true;
    const std::string ours = std::string("://") + kHost;
    bool pointsHere = false;
    for (const char* key : {"httpProxy", "httpsProxy"})
      if (auto v = value(key); v && v->find(ours) != std::string::npos) pointsHere = true;
    if (!pointsHere) return true;
    return stop();
  }

 private:
  using Values = std::vector<std::pair<std::string, std::optional<std::string>>>;
  static constexpr const char* kGroup = "[Proxy Settings]";
  static constexpr const char* kSaved[] = {"ProxyType", "httpProxy", "httpsProxy", "NoProxyFor"};

  // A value from a backup file must stay on its own line.
  static bool usableValue(const std::string& v) {
    for (unsigned char c : v)
      if (c == '\n' || c == '\r') return false;
    return true;
  }

  // Reads the file anew at each call, which is what lets readBack see the stored result. Lines
  // count only below an exact "[Proxy Settings]" header, and the last of a repeated key wins. The
  // "=" in the prefix keeps a longer key that begins with the same letters from matching.
  std::optional<std::string> value(const std::string& key) const {
    bool inGroup = false;
    std::optional<std::string> found;
    for (const auto& l : readLines()) {
      if (!l.empty() && l[0] == '[') {
        inGroup = l == kGroup;
        continue;
      }
      if (inGroup && l.starts_with(key + "=")) found = l.substr(key.size() + 1);
    }
    return found;
  }

  std::filesystem::path file() const { return dir_ / "kioslaverc"; }

  std::vector<std::string> readLines() const {
    std::vector<std::string> lines;
    // A file that does not exist gives no lines; write then creates it with the group alone.
    std::ifstream in(file());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // Sets each key of the group; a key without a value is removed.
  std::expected<void, std::string> write(const Values& values) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return std::unexpected("kioslaverc: " + ec.message());
    std::vector<std::string> lines = readLines();
    // done marks the wanted keys met in the file, by index into values; removed marks lines to
    // drop, by index into lines. Lines are only marked in the scan, as erasing them there would
    // shift groupEnd and the indices still to come.
    std::vector<bool> done(values.size(), false);
    std::vector<bool> removed(lines.size(), false);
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
          if (values[v].second) {
            // There is no break after a match in the file: each repeat of the key is rewritten or
            // marked too, so that value, which takes the last one, reads what was asked for.
            lines[i] = key + "=" + *values[v].second;
          } else {
            removed[i] = true;
          }
          done[v] = true;
        }
      }
    }
    // Without the group, a blank line (unless the file is empty or already ends in one) and the
    // header are appended, and the new keys go below it.
    if (!found) {
      if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
      lines.emplace_back(kGroup);
      groupEnd = lines.size();
    } else if (inGroup) {
      groupEnd = lines.size();
    }
    std::vector<std::string> added;
    // A key that should be removed and was never met needs no line.
    for (std::size_t v = 0; v < values.size(); ++v)
      if (!done[v] && values[v].second) added.push_back(values[v].first + "=" + *values[v].second);
    // After the group's last key, before the blank lines that separate it from the next group.
    std::size_t at = groupEnd;
    while (at > 0 && lines[at - 1].empty()) --at;
    // First brought up to the length of lines, which may have grown by the blank line and header
    // above; the insert below then shifts both alike, so that removed[i] still speaks of lines[i].
    // With "[Proxy Settings]", "ProxyType=0", "", "[X]", groupEnd is 3 and at becomes 2, so new
    // keys land directly after ProxyType.
    removed.resize(lines.size(), false);
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
    removed.insert(removed.begin() + static_cast<std::ptrdiff_t>(at), added.size(), false);
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (!removed[i]) kept.push_back(std::move(lines[i]));
    lines = std::move(kept);

    std::string text;
    for (const auto& l : lines) text += l + "\n";
    if (auto w = writeAtomically(file(), text); !w) return std::unexpected("kioslaverc: " + w.error());
    // Running KDE programs read the file again on this signal; without a session bus they read it at start.
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
      QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/KIO/Scheduler"),
                                                       QStringLiteral("org.kde.KIO.Scheduler"),
                                                       QStringLiteral("reparseSlaveConfiguration"));
      signal << QString();
      // Sent without waiting for an answer. Whether a program took notice does not enter the
      // result, which rests on the file alone.
      bus.send(signal);
    }
    return {};
  }

  // Compares optionals, so a key that was to be removed must now be absent; an empty value would
  // not do.
  bool readBack(const Values& values) const {
    for (const auto& [key, v] : values)
      if (value(key) != v) return false;
    return true;
  }

  std::filesystem::path dir_;
};

std::filesystem::path userConfigDir() {
  // A relative XDG_CONFIG_HOME is ignored, as the XDG specification asks, and the default below
  // HOME applies.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home ? home : "/") / ".config";
}

// 1,048,576 bytes; read refuses a larger file before loading it into memory.
constexpr std::uintmax_t kBackupLimit = 1 << 20;

// Only start and stop deal with the backup file; the other calls go straight to the inner backend,
// which it owns and which must not be null (withBackup sees to that).
class BackedUpProxy final : public SystemProxy {
 public:
  BackedUpProxy(std::unique_ptr<SystemProxy> inner, std::filesystem::path file)
      : inner_(std::move(inner)), file_(std::move(file)) {}

  std::expected<bool, std::string> start(int port, const std::vector<std::string>& bypass) override {
    std::error_code ec;
    // An existing backup is kept, because by then the desktop may hold our proxy: after start on
    // 8080, start on 9090 and stop, the user's settings from before 8080 return. If the inner
    // start fails, the file stays as well and the next stop restores from it.
    if (!std::filesystem::exists(file_, ec)) {
      auto saved = inner_->save();
      if (!saved) return std::unexpected(saved.error());
      if (auto w = writeAtomically(file_, formatProxyBackup({inner_->name(), *saved})); !w) {
        // Without a backup the user's settings could not come back, so nothing is changed.
        return std::unexpected("system proxy backup: " + w.error());
      }
    }
    return inner_->start(port, bypass);
  }

  std::expected<bool, std::string> stop() override {
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) return inner_->clearOwn();
    auto backup = read();
    if (!backup) {
      // Unreadable, it can restore nothing; only our own proxy is cleared.
      std::filesystem::remove(file_, ec);
      return inner_->clearOwn();
    }
    // Another desktop's backup stays for that desktop.
    if (backup->desktop != inner_->name()) return inner_->clearOwn();
    auto restored = inner_->restore(backup->settings);
    // Removed only once the restore is confirmed by reading back; after an error or a false the
    // file remains, so a later stop can try again.
    if (restored && *restored) std::filesystem::remove(file_, ec);
    return restored;
  }

  std::string name() const override { return inner_->name(); }
  std::expected<Settings, std::string> save() override { return inner_->save(); }
  std::expected<bool, std::string> restore(const Settings& settings) override { return inner_->restore(settings); }
  std::expected<bool, std::string> clearOwn() override { return inner_->clearOwn(); }

 private:
  std::expected<ProxyBackup, std::string> read() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_, ec);
    if (ec || size > kBackupLimit) return std::unexpected(std::string("unreadable backup"));
    std::ifstream in(file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return parseProxyBackup(text.str());
  }

  std::unique_ptr<SystemProxy> inner_;
  std::filesystem::path file_;
};

}  // namespace

std::string formatProxyBackup(const ProxyBackup& backup) {
  // An array of pairs, not an object, since QJsonObject does not keep insertion order and restore
  // depends on it. A key that was not set becomes null, distinct from an empty string:
  // [["ProxyType", "0"], ["NoProxyFor", null]].
  QJsonArray settings;
  for (const auto& [key, value] : backup.settings) {
    settings.append(QJsonArray{QString::fromStdString(key),
                               value ? QJsonValue(QString::fromStdString(*value)) : QJsonValue(QJsonValue::Null)});
  }
  QJsonObject root{{QStringLiteral("desktop"), QString::fromStdString(backup.desktop)},
                   {QStringLiteral("settings"), settings}};
  return QJsonDocument(root).toJson(QJsonDocument::Indented).toStdString();
}

std::expected<ProxyBackup, std::string> parseProxyBackup(std::string_view text) {
  QJsonParseError error;
  const QJsonDocument doc =
      QJsonDocument::fromJson(QByteArray(text.data(), static_cast<qsizetype>(text.size())), &error);
  if (error.error != QJsonParseError::NoError) return std::unexpected(error.errorString().toStdString());
  if (!doc.isObject()) return std::unexpected(std::string("not an object"));
  const QJsonObject root = doc.object();
  if (!root.value(QStringLiteral("desktop")).isString() || !root.value(QStringLiteral("settings")).isArray()) {
    return std::unexpected(std::string("no desktop or settings"));
  }
  ProxyBackup out;
  out.desktop = root.value(QStringLiteral("desktop")).toString().toStdString();
  for (const QJsonValue& entry : root.value(QStringLiteral("settings")).toArray()) {
    const QJsonArray pair = entry.toArray();
    // One malformed entry rejects the whole backup, so settings are not restored in part. toArray
    // gives an empty array for anything else, hence the separate isArray test.
    if (!entry.isArray() || pair.size() != 2 || !pair[0].isString() || !(pair[1].isString() || pair[1].isNull())) {
      return std::unexpected(std::string("bad setting"));
    }
    std::optional<std::string> value;
    if (pair[1].isString()) value = pair[1].toString().toStdString();
    out.settings.emplace_back(pair[0].toString().toStdString(), std::move(value));
  }
  return out;
}

std::unique_ptr<SystemProxy> withBackup(std::unique_ptr<SystemProxy> inner, std::filesystem::path backupFile) {
  if (!inner) return nullptr;
  return std::make_unique<BackedUpProxy>(std::move(inner), std::move(backupFile));
}

// Keeps order and duplicates; GnomeProxy::start calls it again to compare with what it reads back,
// so the same input must give the same list.
std::vector<std::string> usableBypassEntries(const std::vector<std::string>& bypass) {
  std::vector<std::string> out;
  for (const auto& e : bypass)
    if (usableEntry(e)) out.push_back(e);
  return out;
}

std::string formatStringList(const std::vector<std::string>& items) {
  // An empty list carries no element type by itself, so GVariant text needs the "@as" in front.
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
      // A backslash is dropped and the character after it taken as it is, so an escaped quote does
      // not end the item: 'it\'s' gives it's.
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      item += text[i++];
    }
    if (i >= text.size()) return std::unexpected(std::string("unterminated string"));
    ++i;
    out.push_back(std::move(item));
    skip();
    if (i < text.size() && text[i] == ',') {
      ++i;
      // After a comma another string must follow, so "['a',]" fails with "not a string".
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
  // The variable is a colon-separated list such as "ubuntu:GNOME"; KDE has to be a whole entry of
  // it, in upper or lower case.
  const QStringList desktops = qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(u':', Qt::SkipEmptyParts);
  if (desktops.contains(QStringLiteral("KDE"), Qt::CaseInsensitive)) return makeKdeProxy(userConfigDir());
  const QString gsettings = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
  if (gsettings.isEmpty()) return nullptr;
  QProcess p;
  // gsettings exits with an error when the schema is not installed, so this tells a usable GNOME
  // setup from a bare gsettings program. If the program does not start, waitForFinished returns
  // false and the result is null as well.
  p.start(gsettings, {QStringLiteral("list-keys"), QStringLiteral("org.gnome.system.proxy")});
  if (!p.waitForFinished(kProcessTimeoutMs) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    return nullptr;
  }
  return makeGnomeProxy(gsettings.toStdString());
}

}  // namespace tarvolen::sysproxy
