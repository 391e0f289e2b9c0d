/*
 * Checks that the desktop's proxy settings are pointed at a local port and given back afterwards,
 * for GNOME through gsettings and for KDE through the kioslaverc file. The backends are tested
 * alone first, then wrapped with a backup file that saves the user's values at the first start and
 * is used up by the next stop. Since that file outlives the object, a new wrapper on the same path
 * can finish the work of a run that was killed. Settings live in temporary folders, and tests that
 * need desktop tools are skipped where those are not installed.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/sysproxy/sysproxy.h"

namespace tarvolen::sysproxy {
namespace {

// A file that can't be opened gives an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StringList, FormatAndParse) {
  // GVariant text can't infer the element type of a bare [], so an empty list is written with its
  // type. The parser takes both forms.
  EXPECT_EQ(formatStringList({}), "@as []");
  EXPECT_EQ(formatStringList({"localhost", "it's", "a\\b"}), R"(['localhost', 'it\'s', 'a\\b'])");
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"@as []", {}},
      {"[]", {}},
      {"['localhost', '127.0.0.0/8']", {"localhost", "127.0.0.0/8"}},
      {R"(['a', "b'c"])", {"a", "b'c"}},
      {R"(['it\'s'])", {"it's"}},
  };
  for (const auto& [text, items] : cases) {
    auto parsed = parseStringList(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, items) << text;
  }
  // Rejected in turn: no text, no brackets, no closing bracket, a missing comma and an item
  // without quotes.
  for (const char* bad : {"", "'a'", "['a'", "['a' 'b']", "[a]"}) EXPECT_FALSE(parseStringList(bad)) << bad;
  // Entries that would change what a desktop file or list says are dropped.
  EXPECT_EQ(usableBypassEntries({"ok.lan", "a,b", "line\nProxyType=0", "", "*.local"}),
            (std::vector<std::string>{"ok.lan", "*.local"}));
}

// The real gsettings against a keyfile backend in a temporary config folder.
TEST(GnomeProxy, SetsReadsBackAndClears) {
  const QString gsettings = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
  if (gsettings.isEmpty()) GTEST_SKIP() << "gsettings is not installed";
  // The two variables below make gsettings write to a file in this folder, so the settings of
  // whoever runs the test stay untouched.
  QTemporaryDir dir;
  auto proxy = makeGnomeProxy(gsettings.toStdString(), {{"GSETTINGS_BACKEND", "keyfile"},
                                                        {"XDG_CONFIG_HOME", dir.path().toStdString()}});
  auto started = proxy->start(7890, {"localhost", "it's.lan", "bad,entry"});
  ASSERT_TRUE(started) << started.error();
  // The call returns an error or a bool: the line above rules out the error, this one requires the
  // bool to be true.
  EXPECT_TRUE(*started);
  const std::string keyfile = readFile(dir.path().toStdString() + "/glib-2.0/settings/keyfile");
  EXPECT_NE(keyfile.find("mode='manual'"), std::string::npos) << keyfile;
  EXPECT_NE(keyfile.find("port=7890"), std::string::npos) << keyfile;
  EXPECT_NE(keyfile.find("host='127.0.0.1'"), std::string::npos) << keyfile;
  // One unusable entry is left out, and the start still goes ahead with the others.
  EXPECT_EQ(keyfile.find("bad,entry"), std::string::npos) << keyfile;
  auto stopped = proxy->stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(*stopped);
  EXPECT_NE(readFile(dir.path().toStdString() + "/glib-2.0/settings/keyfile").find("mode='none'"), std::string::npos);
}

TEST(GnomeProxy, AMissingProgramIsAnError) {
  // The path is only tried when the proxy is used: building the object succeeds and stop() reports
  // the error.
  auto proxy = makeGnomeProxy("/nonexistent/gsettings");
  EXPECT_FALSE(proxy->stop());
}

TEST(KdeProxy, KeepsTheRestOfTheFile) {
  QTemporaryDir dir;
  const std::string path = dir.path().toStdString() + "/kioslaverc";
  // Groups stand both before and after the proxy group, and one key has a space in its name and an
  // empty value, so an edit that strays or reformats shows up in the full comparison below.
  std::ofstream(path) << "[Cookie Policy]\nCookieGlobalAdvice=Accept\n\n[Proxy Settings]\nProxyType=0\n"
                         "Proxy Config Script=\n\n[$Version]\nupdate_info=kioslave.upd:kde4.2\n";
  auto proxy = makeKdeProxy(dir.path().toStdString());
  // Written as it is, the second entry would add a ProxyType=0 line of its own and switch the
  // proxy off.
  auto started = proxy->start(7890, {"localhost", "x\nProxyType=0", "*.lan"});
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(*started);
  // ProxyType is changed where it stands, while new keys go to the end of their group, ahead of
  // the blank line. KDE separates host and port with a space.
  EXPECT_EQ(readFile(path),
            "[Cookie Policy]\nCookieGlobalAdvice=Accept\n\n[Proxy Settings]\nProxyType=1\nProxy Config Script=\n"
            "httpProxy=http://127.0.0.1 7890\nhttpsProxy=http://127.0.0.1 7890\nNoProxyFor=localhost,*.lan\n\n"
            "[$Version]\nupdate_info=kioslave.upd:kde4.2\n");
  auto stopped = proxy->stop();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  EXPECT_NE(readFile(path).find("[Proxy Settings]\nProxyType=0\n"), std::string::npos);
}

TEST(KdeProxy, AFreshFileAndAnUnwritableFolder) {
  QTemporaryDir dir;
  auto proxy = makeKdeProxy(dir.path().toStdString() + "/new");
  // Stopping with nothing there creates the folder and a file that says "no proxy".
  ASSERT_TRUE(proxy->stop());
  EXPECT_EQ(readFile(dir.path().toStdString() + "/new/kioslaverc"), "[Proxy Settings]\nProxyType=0\n");
  // A regular file where the folder should be.
  std::ofstream(dir.path().toStdString() + "/file") << "x";
  EXPECT_FALSE(makeKdeProxy(dir.path().toStdString() + "/file/sub")->start(1, {}));
}

TEST(ProxyBackup, FormatAndParse) {
  // The empty optional records that a key was not set before. It must survive the round trip,
  // since a restore has to remove such a key and not write an empty value.
  const ProxyBackup backup{"gnome", {{"org.gnome.system.proxy mode", "'manual'"}, {"NoProxyFor", std::nullopt}}};
  auto back = parseProxyBackup(formatProxyBackup(backup));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, backup);
  // Beyond text that is no object, these cover a desktop that is no string, missing settings, a
  // pair with one element, a value that is a number and an entry that is no pair.
  for (const char* bad : {"", "[]", "{\"desktop\":1,\"settings\":[]}", "{\"desktop\":\"kde\"}",
                          "{\"desktop\":\"kde\",\"settings\":[[\"a\"]]}", "{\"desktop\":\"kde\",\"settings\":[[\"a\",2]]}",
                          "{\"desktop\":\"kde\",\"settings\":[\"a\"]}"}) {
    EXPECT_FALSE(parseProxyBackup(bad)) << bad;
  }
}

// gsettings calls in the current environment (the child's session bus below, or a keyfile folder).
struct Gsettings {
  std::string program;
  // Added on top of the inherited environment; left empty when the process already runs in a
  // prepared one.
  std::vector<std::pair<std::string, std::string>> env;
  // Waits up to five seconds for the program. A non-zero exit code marks the test as failed but
  // does not end it, so the caller goes on with whatever was printed.
  std::string run(QStringList args) const {
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const auto& [k, v] : env) e.insert(QString::fromStdString(k), QString::fromStdString(v));
    p.setProcessEnvironment(e);
    p.start(QString::fromStdString(program), args);
    p.waitForFinished(5000);
    EXPECT_EQ(p.exitCode(), 0) << args.join(' ').toStdString() << ": " << p.readAllStandardError().toStdString();
    // Trimming drops the newline, but strings keep their GVariant quotes, which is why callers
    // compare with "'manual'".
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toStdString();
  }
  std::string get(const char* schema, const char* key) const { return run({"get", schema, key}); }
  void set(const char* schema, const char* key, const char* value) const { run({"set", schema, key, value}); }
  // Each call makes a new object, so it stands for a new run of the program: only the settings and
  // the backup file carry over from one to the next.
  std::unique_ptr<SystemProxy> backedUp(const std::filesystem::path& backup) const {
    return withBackup(makeGnomeProxy(program, env), backup);
  }
};

// The user's own proxy survives a connect and disconnect, a killed run and a start without a backup.
void keepsTheUsersProxy(const Gsettings& g, const std::filesystem::path& dir) {
  const std::filesystem::path backup = dir / "system_proxy_backup.json";
  g.set("org.gnome.system.proxy.http", "host", "'127.0.0.9'");
  g.set("org.gnome.system.proxy.http", "port", "3128");
  g.set("org.gnome.system.proxy", "ignore-hosts", "['corp.lan']");
  g.set("org.gnome.system.proxy", "mode", "'manual'");
  // Run after each restore. It also demands that the backup is gone, because a leftover one would
  // be put back over later changes by the user.
  auto usersOwn = [&] {
    EXPECT_EQ(g.get("org.gnome.system.proxy", "mode"), "'manual'");
    EXPECT_EQ(g.get("org.gnome.system.proxy.http", "host"), "'127.0.0.9'");
    EXPECT_EQ(g.get("org.gnome.system.proxy.http", "port"), "3128");
    EXPECT_EQ(g.get("org.gnome.system.proxy", "ignore-hosts"), "['corp.lan']");
    EXPECT_FALSE(std::filesystem::exists(backup));
  };

  // A start with no backup leaves what the user has.
  ASSERT_EQ(g.backedUp(backup)->stop(), true);
  usersOwn();

  auto run = g.backedUp(backup);
  // Comparing the result with true fails on an error as well as on a false value.
  ASSERT_EQ(run->start(7890, {"localhost"}), true);
  EXPECT_EQ(g.get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  EXPECT_EQ(g.get("org.gnome.system.proxy.http", "port"), "7890");
  struct stat st{};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  // Only the owner may read or write the saved settings.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second start keeps the first backup: it still holds the user's settings, not ours.
  ASSERT_EQ(run->start(7891, {"localhost"}), true);
  // One stop undoes both starts, back to port 3128 and not to the 7890 of the first start.
  ASSERT_EQ(run->stop(), true);
  usersOwn();

  // A run that ends without its stop (killed): the next run's first stop puts the user's settings back.
  ASSERT_EQ(g.backedUp(backup)->start(7890, {}), true);
  // The temporary object is already destroyed here, so destruction alone does not restore
  // anything; that takes a stop.
  EXPECT_TRUE(std::filesystem::exists(backup));
  ASSERT_EQ(g.backedUp(backup)->stop(), true);
  usersOwn();

  // Without a backup a proxy of ours is still cleared.
  g.set("org.gnome.system.proxy.http", "host", "'127.0.0.1'");
  ASSERT_EQ(g.backedUp(backup)->stop(), true);
  EXPECT_EQ(g.get("org.gnome.system.proxy", "mode"), "'none'");
}

TEST(GnomeProxy, TheBackupKeepsTheUsersProxyInAKeyfile) {
  const QString gsettings = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
  if (gsettings.isEmpty()) GTEST_SKIP() << "gsettings is not installed";
  QTemporaryDir dir;
  // The empty-handed start needs a known state, so the keyfile and the backup share this one fresh
  // folder.
  keepsTheUsersProxy({gsettings.toStdString(),
                      {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", dir.path().toStdString()}}},
                     dir.path().toStdString());
}

// The same through dconf on a session bus of its own: this test runs itself again under dbus-run-session with
// a temporary HOME, XDG_CONFIG_HOME and DCONF_PROFILE.
TEST(GnomeProxy, TheBackupKeepsTheUsersProxyInDconf) {
  const QString gsettings = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
  const QString session = QStandardPaths::findExecutable(QStringLiteral("dbus-run-session"));
  if (gsettings.isEmpty() || session.isEmpty()) GTEST_SKIP() << "gsettings or dbus-run-session is not installed";
  // The child process takes this branch and returns. Without it, the child would go on to start
  // another child, and so on.
  if (qEnvironmentVariableIsSet("TARVOLEN_SYSPROXY_DCONF_CHILD")) {
    const std::filesystem::path home = qEnvironmentVariable("HOME").toStdString();
    keepsTheUsersProxy({gsettings.toStdString(), {}}, home);
    // Shows that the values really went through dconf's database and not some other backend.
    EXPECT_TRUE(std::filesystem::exists(home / "config" / "dconf" / "user")) << "dconf kept nothing";
    return;
  }
  QTemporaryDir dir;
  const std::string profile = dir.path().toStdString() + "/profile";
  // Names one writable database, "user", which dconf keeps below XDG_CONFIG_HOME.
  std::ofstream(profile) << "user-db:user\n";
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // An inherited choice of backend would lead the child past dconf.
  env.remove(QStringLiteral("GSETTINGS_BACKEND"));
  env.insert(QStringLiteral("TARVOLEN_SYSPROXY_DCONF_CHILD"), QStringLiteral("1"));
  env.insert(QStringLiteral("HOME"), dir.path());
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path() + QStringLiteral("/config"));
  env.insert(QStringLiteral("DCONF_PROFILE"), QString::fromStdString(profile));
  child.setProcessEnvironment(env);
  // The filter limits the child to this one test, so the rest of the suite does not run twice.
  child.start(session, {QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                        QStringLiteral("--gtest_filter=GnomeProxy.TheBackupKeepsTheUsersProxyInDconf")});
  ASSERT_TRUE(child.waitForFinished(60000));
  const std::string out = child.readAllStandardOutput().toStdString() + child.readAllStandardError().toStdString();
  EXPECT_EQ(child.exitCode(), 0) << out;
  // A skipped test also exits with 0, so the exit code is not enough: the output must say that one
  // test passed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(KdeProxy, TheBackupKeepsTheUsersProxy) {
  QTemporaryDir dir;
  const std::string path = dir.path().toStdString() + "/kioslaverc";
  const std::filesystem::path backup = dir.path().toStdString() + "/system_proxy_backup.json";
  // Has an httpProxy but no httpsProxy, so a correct restore must put one key back and take the
  // other away.
  const std::string users =
      "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.9 3128\nNoProxyFor=corp.lan\n\n[$Version]\nx=1\n";
  std::ofstream(path) << users;
  // A new object for each use, so no state in memory can help the stop that follows a killed run.
  auto proxy = [&] { return withBackup(makeKdeProxy(dir.path().toStdString()), backup); };
  ASSERT_EQ(proxy()->stop(), true);
  EXPECT_EQ(readFile(path), users) << "a start without a backup leaves the user's proxy";

  ASSERT_EQ(proxy()->start(7890, {"localhost"}), true);  // and the run is killed
  EXPECT_NE(readFile(path).find("httpsProxy=http://127.0.0.1 7890"), std::string::npos);
  ASSERT_EQ(proxy()->stop(), true);
  EXPECT_EQ(readFile(path), users) << "httpsProxy, not set before, is removed again";
  EXPECT_FALSE(std::filesystem::exists(backup));

  // Without a backup only a proxy pointing here is cleared.
  std::ofstream(path) << "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 7890\n";
  ASSERT_EQ(proxy()->stop(), true);
  // Clearing only sets ProxyType to 0; the address stays in the file but is no longer in use.
  EXPECT_EQ(readFile(path), "[Proxy Settings]\nProxyType=0\nhttpProxy=http://127.0.0.1 7890\n");

  // An unreadable backup restores nothing and is dropped; a backup of another desktop is kept for it.
  std::ofstream(backup) << "{";
  std::ofstream(path) << users;
  ASSERT_EQ(proxy()->stop(), true);
  EXPECT_EQ(readFile(path), users);
  EXPECT_FALSE(std::filesystem::exists(backup));
  std::ofstream(backup) << formatProxyBackup({"gnome", {{"org.gnome.system.proxy mode", "'none'"}}});
  ASSERT_EQ(proxy()->stop(), true);
  EXPECT_EQ(readFile(path), users);
  EXPECT_TRUE(std::filesystem::exists(backup));
}

// KDE's own tools on the kioslaverc of a temporary XDG_CONFIG_HOME: what KDE's programs read of the proxy.
struct KdeConfigTools {
  QString read, write, configHome;
  // Adds the file and group common to all calls. The bare file name is looked up in
  // XDG_CONFIG_HOME, which is why that variable must be set for each process.
  std::string run(const QString& program, QStringList args) const {
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    p.setProcessEnvironment(e);
    p.start(program, QStringList{"--file", "kioslaverc", "--group", "Proxy Settings"} + args);
    p.waitForFinished(5000);
    EXPECT_EQ(p.exitCode(), 0) << args.join(' ').toStdString() << ": " << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toStdString();
  }
  // A key that is not set reads as an empty string, which the check on httpsProxy relies on.
  std::string get(const char* key) const { return run(read, {"--key", key}); }
  void set(const char* key, const char* value) const { run(write, {"--key", key, value}); }
};

// The user's own proxy, set and read with KDE's tools, survives a connect and disconnect and a killed run; a
// start without a backup leaves it.
TEST(KdeProxy, TheUsersProxyAsKdesToolsSeeIt) {
  const QString read = QStandardPaths::findExecutable(QStringLiteral("kreadconfig5"));
  const QString write = QStandardPaths::findExecutable(QStringLiteral("kwriteconfig5"));
  if (read.isEmpty() || write.isEmpty()) GTEST_SKIP() << "kreadconfig5 or kwriteconfig5 is not installed";
  QTemporaryDir dir;
  const KdeConfigTools kde{read, write, dir.path()};
  const std::filesystem::path backup = dir.path().toStdString() + "/system_proxy_backup.json";
  kde.set("ProxyType", "1");
  kde.set("httpProxy", "http://127.0.0.9 3128");
  kde.set("NoProxyFor", "corp.lan");
  auto usersOwn = [&] {
    EXPECT_EQ(kde.get("ProxyType"), "1");
    EXPECT_EQ(kde.get("httpProxy"), "http://127.0.0.9 3128");
    // The start writes this key although the user had none, so it must be gone after the stop.
    EXPECT_EQ(kde.get("httpsProxy"), "");
    EXPECT_EQ(kde.get("NoProxyFor"), "corp.lan");
    EXPECT_FALSE(std::filesystem::exists(backup));
  };
  // The backend finds kioslaverc where KDE's tools do.
  auto proxy = [&] { return withBackup(makeKdeProxy(dir.path().toStdString()), backup); };

  ASSERT_EQ(proxy()->stop(), true);
  usersOwn();

  // This object is kept for both calls, as in a normal connect and disconnect; the part after it
  // uses a new one for each.
  auto run = proxy();
  ASSERT_EQ(run->start(7890, {"localhost", "*.lan"}), true);
  EXPECT_EQ(kde.get("ProxyType"), "1");
  EXPECT_EQ(kde.get("httpProxy"), "http://127.0.0.1 7890");
  EXPECT_EQ(kde.get("httpsProxy"), "http://127.0.0.1 7890");
  EXPECT_EQ(kde.get("NoProxyFor"), "localhost,*.lan");
  ASSERT_EQ(run->stop(), true);
  usersOwn();

  // Killed while connected: the next run's first stop puts the user's proxy back.
  ASSERT_EQ(proxy()->start(7891, {}), true);
  EXPECT_EQ(kde.get("httpProxy"), "http://127.0.0.1 7891");
  ASSERT_EQ(proxy()->stop(), true);
  usersOwn();
}

}  // namespace
}  // namespace tarvolen::sysproxy

// The application object is made first because the tests use QProcess and ask for the path of this
// program. InitGoogleTest then reads the filter that the dconf test passes to its child.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
