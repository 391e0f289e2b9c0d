// The application's icon cache as the host installs it: a cached icon made by the shell window's engine downloads
// and draws through it, the file lands in the home's "icons", and the view outlives the host as in the
// application (the window goes last) without touching the cache again.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QtQml/QQmlExtensionPlugin>

#include "app/shell/app_host.h"
#include "app/shell/main_window.h"
#include "app/shell/startup.h"
#include "app/state/utils/clock.h"
#include "app/ui_kit/icons/view/app_icon_cache.h"
#include "tests/app/profiles/subscription/servers.h"
#include "tests/app/shell/shell_test_support.h"
#include "tests/support/event_pump.h"

Q_IMPORT_QML_PLUGIN(Tarvolen_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)

namespace tarvolen::shell {
namespace {

using namespace std::chrono_literals;
using tarvolen::testing::waitFor;

std::string png() {
  QImage image(8, 8, QImage::Format_ARGB32);
  image.fill(Qt::blue);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

TEST(ShellIconCache, TheInstalledCacheDrawsAnIconAndTheViewOutlivesTheHost) {
  // The recorder's database lives under the data home: a temporary one, set before anything reads it.
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  qputenv("XDG_DATA_HOME", root.filePath(QStringLiteral("data")).toUtf8());
  testApp();
  profiles::testing::Nginx nginx("", [](const std::string& www) { profiles::testing::writeText(www + "/i.png", png()); });
  ASSERT_TRUE(nginx.ready);

  state::Clock& clock = state::appClock();
  ShellState shell(clock);
  MainWindow window(shell, clock, [](const QString&) {});
  const QString home = root.filePath(QStringLiteral("home"));
  QDir().mkpath(home);
  auto host = std::make_unique<AppHost>(home, window, false);
  EXPECT_EQ(ui_kit::AppIconCache::instance(), nullptr);
  host->installIconCache();
  ASSERT_NE(ui_kit::AppIconCache::instance(), nullptr);

  QQmlComponent component(window.view().engine());
  component.setData(R"(
import QtQuick
import Tarvolen.UiKit.Icons
CachedIconImage { width: 24; height: 24; placeholder: Component { Item {} } })",
                    QUrl());
  std::unique_ptr<QObject> made(component.beginCreate(window.view().engine()->rootContext()));
  ASSERT_TRUE(made) << component.errorString().toStdString();
  const QString url = QString::fromStdString(nginx.url("/i.png"));
  made->setProperty("url", url);
  component.completeCreate();
  auto* icon = qobject_cast<QQuickItem*>(made.get());
  ASSERT_TRUE(icon);
  ASSERT_TRUE(waitFor([&] { return icon->property("shown").toBool(); }, 10s));
  const QString stored = icon->property("file").toString();
  EXPECT_TRUE(stored.startsWith(QDir(home).filePath(QStringLiteral("icons")))) << stored.toStdString();
  EXPECT_TRUE(QFileInfo(stored).isFile());
  EXPECT_EQ(nginx.requests("/i.png"), 1);

  // The host goes before the window: the view lets go of the cache and asks it nothing more.
  host.reset();
  EXPECT_EQ(ui_kit::AppIconCache::instance(), nullptr);
  EXPECT_FALSE(icon->property("shown").toBool());
  made->setProperty("url", url + QStringLiteral("?again"));
  waitFor([] { return false; }, 500ms);
  EXPECT_FALSE(icon->property("shown").toBool());
  EXPECT_EQ(nginx.requests("/i.png?again"), 0);
}

}  // namespace
}  // namespace tarvolen::shell
