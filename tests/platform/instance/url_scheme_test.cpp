/*
 * Registers the URL schemes in temporary XDG directories, then asks xdg-mime which desktop entry
 * handles each and reads one entry back. A second test checks how a program path is quoted in the
 * entry text.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "platform/url_scheme/url_scheme.h"

namespace tarvolen::url_scheme {
namespace {

// Gives the desktop entry's file name, or an empty string when xdg-mime prints nothing.
QString queryDefault(const QString& scheme) {
  QProcess p;
  p.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                       QStringLiteral("x-scheme-handler/") + scheme});
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

TEST(UrlScheme, EntriesBecomeTheDefaultAndAFailingSchemeIsSkippedAlone) {
  if (QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("command -v xdg-mime")}) != 0) {
    GTEST_SKIP() << "xdg-mime is not installed (scripts/deps.sh installs xdg-utils)";
  }
  QTemporaryDir config, data;
  qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
  qputenv("XDG_DATA_HOME", data.path().toUtf8());
  // xdg-mime consults these variables to choose desktop-specific tools and lists; unset, the
  // result does not depend on the session running the test.
  qunsetenv("XDG_CURRENT_DESKTOP");
  qunsetenv("DESKTOP_SESSION");
  const QString apps = QDir(data.path()).filePath(QStringLiteral("applications"));
  // A folder where the "vexlokalvo" entry should go makes its write fail.
  ASSERT_TRUE(QDir().mkpath(QDir(apps).filePath(desktopEntryName(QStringLiteral("vexlokalvo")))));

  QStringList log;
  Options options;
  options.applicationsDir = apps;
  registerUrlSchemes(QStringLiteral("/opt/my apps/tarvolen"), [&](const QString& l) { log << l; }, options);
  // One line for the blocked scheme; the two queries below show that the others were still
  // registered.
  EXPECT_EQ(log, QStringList{QStringLiteral("protocol registration skipped: vexlokalvo")});
  EXPECT_EQ(queryDefault(QStringLiteral("vexlo")), u"tarvolen-vexlo.desktop");
  EXPECT_EQ(queryDefault(QStringLiteral("kestvane")), u"tarvolen-kestvane.desktop");

  QFile entry(QDir(apps).filePath(QStringLiteral("tarvolen-vexlo.desktop")));
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(entry.readAll());
  EXPECT_TRUE(text.contains(u"Exec=\"/opt/my apps/tarvolen\" %u\n")) << text.toStdString();
  EXPECT_TRUE(text.contains(u"MimeType=x-scheme-handler/vexlo;\n"));

  // All three once the obstacle is gone; a second run rewrites them.
  ASSERT_TRUE(QDir(QDir(apps).filePath(desktopEntryName(QStringLiteral("vexlokalvo")))).removeRecursively());
  log.clear();
  registerUrlSchemes(QStringLiteral("/opt/my apps/tarvolen"), [&](const QString& l) { log << l; }, options);
  EXPECT_TRUE(log.isEmpty());
  EXPECT_EQ(queryDefault(QStringLiteral("vexlokalvo")), u"tarvolen-vexlokalvo.desktop");
}

// Two layers of escaping meet here. Exec quoting puts a backslash before a dollar sign, quote or
// backslash, and the entry's string format then doubles each backslash. So a dollar sign gains two
// backslashes, one backslash becomes four, and a percent sign is doubled to differ from field
// codes such as %u.
TEST(UrlScheme, ExecLineQuoting) {
  EXPECT_TRUE(desktopEntryText(QStringLiteral("vexlo"), QStringLiteral("/a/$x \"q\" 100%/b\\c"))
                  .contains(u"Exec=\"/a/\\\\$x \\\\\"q\\\\\" 100%%/b\\\\\\\\c\" %u\n"));
  // A line break in the path would begin a second Exec key, so no text is produced.
  EXPECT_TRUE(desktopEntryText(QStringLiteral("vexlo"), QStringLiteral("/a\nExec=/bin/evil")).isEmpty());
}

}  // namespace
}  // namespace tarvolen::url_scheme
