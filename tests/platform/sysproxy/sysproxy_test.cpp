#include <fstream>
#include <sstream>

#include <QCoreApplication>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/sysproxy/sysproxy.h"

namespace tarvolen::sysproxy {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StringList, FormatAndParse) {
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
  for (const char* bad : {"", "'a'", "['a'", "['a' 'b']", "[a]"}) EXPECT_FALSE(parseStringList(bad)) << bad;
  // Entries that would change what a desktop file or list says are dropped.
  EXPECT_EQ(usableBypassEntries({"ok.lan", "a,b", "line\nProxyType=0", "", "*.local"}),
            (std::vector<std::string>{"ok.lan", "*.local"}));
}

// The real gsettings against a keyfile backend in a temporary config folder.
TEST(GnomeProxy, SetsReadsBackAndClears) {
  const QString gsettings = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
  if (gsettings.isEmpty()) GTEST_SKIP() << "gsettings is not installed";
  QTemporaryDir dir;
  auto proxy = makeGnomeProxy(gsettings.toStdString(), {{"GSETTINGS_BACKEND", "keyfile"},
                                                        {"XDG_CONFIG_HOME", dir.path().toStdString()}});
  auto started = proxy->start(7890, {"localhost", "it's.lan", "bad,entry"});
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(*started);
  const std::string keyfile = readFile(dir.path().toStdString() + "/glib-2.0/settings/keyfile");
  EXPECT_NE(keyfile.find("mode='manual'"), std::string::npos) << keyfile;
  EXPECT_NE(keyfile.find("port=7890"), std::string::npos) << keyfile;
  EXPECT_NE(keyfile.find("host='127.0.0.1'"), std::string::npos) << keyfile;
  EXPECT_EQ(keyfile.find("bad,entry"), std::string::npos) << keyfile;
  auto stopped = proxy->stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_TRUE(*stopped);
  EXPECT_NE(readFile(dir.path().toStdString() + "/glib-2.0/settings/keyfile").find("mode='none'"), std::string::npos);
}

TEST(GnomeProxy, AMissingProgramIsAnError) {
  auto proxy = makeGnomeProxy("/nonexistent/gsettings");
  EXPECT_FALSE(proxy->stop());
}

TEST(KdeProxy, KeepsTheRestOfTheFile) {
  QTemporaryDir dir;
  const std::string path = dir.path().toStdString() + "/kioslaverc";
  std::ofstream(path) << "[Cookie Policy]\nCookieGlobalAdvice=Accept\n\n[Proxy Settings]\nProxyType=0\n"
                         "Proxy Config Script=\n\n[$Version]\nupdate_info=kioslave.upd:kde4.2\n";
  auto proxy = makeKdeProxy(dir.path().toStdString());
  auto started = proxy->start(7890, {"localhost", "x\nProxyType=0", "*.lan"});
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(*started);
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
  ASSERT_TRUE(proxy->stop());
  EXPECT_EQ(readFile(dir.path().toStdString() + "/new/kioslaverc"), "[Proxy Settings]\nProxyType=0\n");
  // A regular file where the folder should be.
  std::ofstream(dir.path().toStdString() + "/file") << "x";
  EXPECT_FALSE(makeKdeProxy(dir.path().toStdString() + "/file/sub")->start(1, {}));
}

}  // namespace
}  // namespace tarvolen::sysproxy

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
