// The real tarvolen program under Xvfb in a new home, watched from outside: its window is drawn on the dashboard
// with its own core connected, and its public-address check asks the lookup service named in its environment (a
// local stand-in) and takes its answer.
#include <chrono>

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QSet>
#include <QTemporaryDir>

#include "app/state/http/ip_lookup_table.h"
#include "tests/app/state/http/lookup_server.h"
#include "tests/support/x_server.h"

namespace tarvolen::testing {
namespace {

using namespace std::chrono_literals;

// The test program's own view of the X server the application draws on.
QGuiApplication& screenApp() {
  static int argc = 1;
  static char name[] = "app_screen_dashboard_exe_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  return *app;
}

TEST(RealTarvolen, OpensOnTheDashboardWithItsCoreAndTakesTheNamedLookupServicesAnswer) {
  static XServer x(XVFB, nullptr);
  ASSERT_TRUE(x.ok());
  screenApp();
  state::testing::LookupServer service(200, R"({"ip":"192.0.2.9","country_code":"nl"})");

  QTemporaryDir root;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  for (const char* sub : {"home", "data", "config", "cache", "rt"}) QDir(root.path()).mkpath(QString::fromLatin1(sub));
  env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
  env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
  env.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("cache")));
  QFile(root.filePath(QStringLiteral("rt"))).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("rt")));
  // The desktop's proxy stays in a keyfile of the temporary home.
  env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
  env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
  // The first row's service only: the local stand-in.
  env.insert(QString::fromLatin1(state::kIpLookupOriginsVariable),
             service.url().adjusted(QUrl::RemovePath).toString());

  QProcess app;
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::MergedChannels);
  app.start(QStringLiteral(TARVOLEN_EXE));
  ASSERT_TRUE(app.waitForStarted(10000));
  QString out;
  QElapsedTimer t;
  t.start();
  auto answered = [&] { return out.contains(QStringLiteral("[APP] checkIp res: ")); };
  // The limit only bounds a hang: a sanitized start on a loaded machine takes seconds.
  while (t.elapsed() < 90000 && app.state() == QProcess::Running && !answered()) {
    app.waitForReadyRead(50);
    out += QString::fromUtf8(app.readAll());
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  ASSERT_TRUE(out.contains(QStringLiteral("[APP] init result: true"))) << out.toStdString();
  ASSERT_TRUE(answered()) << out.toStdString();
  EXPECT_FALSE(out.contains(QStringLiteral("[APP] checkIp res: null"))) << out.toStdString();
  EXPECT_GE(service.requests, 1);
  EXPECT_TRUE(service.lastHead.startsWith("GET / HTTP/1.1")) << service.lastHead.constData();

  // Drawn: the screen holds more than a blank window's few colours.
  QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
  ASSERT_FALSE(image.isNull());
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 5)
    for (int x2 = 0; x2 < image.width(); x2 += 5) colours.insert(image.pixel(x2, y));
  EXPECT_GT(colours.size(), 20) << "the window is drawn";
  QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
  image.save(QStringLiteral(SCREENSHOT_DIR "/real_tarvolen.png"));

  app.terminate();
  EXPECT_TRUE(app.waitForFinished(30000));
}

}  // namespace
}  // namespace tarvolen::testing
