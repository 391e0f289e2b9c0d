// The cached icon view as screens use it: the shared cache on the application's HTTP client, loopback nginx,
// offscreen. A first download draws the icon and is recorded once; a stored copy draws without a record; an
// upper-case ".SVG" is decoded as a raster and keeps the placeholder; a changed address never draws the old file;
// a view closed mid-download records nothing; a view outliving the cache shows its placeholder and does nothing.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTemporaryDir>
#include <QtQml/QQmlExtensionPlugin>

#include "app/state/http/app_http_service.h"
#include "app/state/utils/clock.h"
#include "app/ui_kit/icons/view/app_icon_cache.h"
#include "app/ui_kit/icons/view/cached_icon_item.h"
#include "tests/app/profiles/subscription/servers.h"
#include "tests/support/event_pump.h"

// Drives the icon view as a QML item, from creation to destruction. The import links the static
// QML module into the test, so that the inline component in view() can name its type. Views are
// not handed a cache: they find the AppIconCache that the fixture holds, which lets a test end it
// while views are alive. Results are read from the view's properties, its placeholder loader, the
// addresses in recorded_ and the server's request counts.
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)

namespace tarvolen::ui_kit {
namespace {

using namespace std::chrono_literals;

// Creates the application on first use and keeps it for the rest of the process. argc and argv are
// static because QGuiApplication keeps referring to them.
QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "app_ui_kit_icon_view_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* a = new QGuiApplication(argc, argv);
  return *a;
}

using tarvolen::testing::waitFor;

std::string png() {
  QImage image(8, 8, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toStdString();
}

constexpr const char* kSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="red"/></svg>)";

class CachedIconImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nginx_.ready);
    ASSERT_TRUE(dir_.isValid());
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
  }

  // Returns a view owned by the caller, or null if the QML can't be created. It must be destroyed
  // before engine_, which holds for the tests' local variables.
  std::unique_ptr<QQuickItem> view(const std::string& path) {
    QQmlComponent component(&engine_);
    component.setData(R"(
import QtQuick
import Tarvolen.UiKit.Icons
CachedIconImage {
    width: 32; height: 32
    placeholder: Component { Item { objectName: "placeholder" } }
})",
                      QUrl());
    std::unique_ptr<QObject> made(component.beginCreate(engine_.rootContext()));
    EXPECT_TRUE(made) << component.errorString().toStdString();
    if (!made) return nullptr;
    // Set between beginCreate() and completeCreate(), so the view completes with its address
    // already in place, as if the QML had given it.
    made->setProperty("url", QString::fromStdString(nginx_.url(path)));
    component.completeCreate();
    return std::unique_ptr<QQuickItem>(qobject_cast<QQuickItem*>(made.release()));
  }
  // What the placeholder's loader holds (an unloaded item may wait for its deferred delete).
  static bool placeholderShown(QQuickItem* v) {
    // Looks at the first loader among the direct children. An empty loader counts as no
    // placeholder, and so does an item without the object name given in view().
    for (QQuickItem* child : v->childItems())
      if (child->inherits("QQuickLoader")) {
        auto* item = child->property("item").value<QObject*>();
        return item && item->objectName() == QStringLiteral("placeholder");
      }
    return false;
  }
  static QString file(QQuickItem* v) { return v->property("file").toString(); }

  // Before the members that need the application.
  bool app_ = (app(), true);
  // old.png is a complete PNG followed by 300000 zero bytes. At 20k a second it takes about
  // fifteen seconds, which leaves time to change the address, close the view or end the cache
  // during the download.
  profiles::testing::Nginx nginx_{"    location /slow/ { limit_rate 20k; }\n", [](const std::string& www) {
                                    profiles::testing::writeText(www + "/a.png", png());
                                    profiles::testing::writeText(www + "/a.svg", kSvg);
                                    profiles::testing::writeText(www + "/b.SVG", kSvg);
                                    std::filesystem::create_directories(www + "/slow");
                                    profiles::testing::writeText(www + "/slow/old.png",
                                                                 png() + std::string(300000, '\0'));
                                  }};
  // The directory, clock, HTTP service and recorded_ are used by cache_ or its callback, so they
  // are declared before it and outlive it.
  QTemporaryDir dir_;
  state::VirtualClock clock_{QDateTime::currentDateTime()};
  state::AppHttpService http_{clock_};
  std::vector<QString> recorded_;
  // Optional only so that a test can end it before its views.
  std::optional<AppIconCache> cache_{std::in_place, http_, clock_, dir_.path(),
                                     [this](const QString& url) { recorded_.push_back(url); }};
  // Declared last, so the engine is destroyed before the cache and the application objects above
  // it.
  QQmlEngine engine_;
};

TEST_F(CachedIconImageTest, DownloadDrawsOnceRecordedAndTheStoredCopyAgainWithoutARecord) {
  for (const char* path : {"/a.png", "/a.svg"}) {
    SCOPED_TRACE(path);
    // Each path starts with an empty list, so the comparison below covers this download alone.
    recorded_.clear();
    auto first = view(path);
    ASSERT_TRUE(first);
    // No events have run since the view was made, so the download can't have delivered a picture
    // yet.
    EXPECT_TRUE(placeholderShown(first.get()));
    ASSERT_TRUE(waitFor([&] { return first->property("shown").toBool(); }));
    EXPECT_FALSE(placeholderShown(first.get()));
    EXPECT_EQ(recorded_, std::vector<QString>{QString::fromStdString(nginx_.url(path))});

    auto again = view(path);
    EXPECT_TRUE(again->property("shown").toBool()) << "the stored copy is drawn at once";
    EXPECT_FALSE(placeholderShown(again.get()));
    // A condition that stays false keeps the event loop running for the whole time, giving a late
    // record or request the chance to show up.
    waitFor([] { return false; }, 200ms);
    EXPECT_EQ(recorded_.size(), 1u);
    EXPECT_EQ(nginx_.requests(path), 1);
  }
}

TEST_F(CachedIconImageTest, UpperCaseSvgIsARasterAndKeepsThePlaceholder) {
  auto v = view("/b.SVG");
  // A file proves that the download succeeded, so the placeholder that remains comes from the
  // decoding and not from the network.
  ASSERT_TRUE(waitFor([&] { return !file(v.get()).isEmpty(); }));
  waitFor([] { return false; }, 100ms);
  EXPECT_FALSE(v->property("shown").toBool());
  EXPECT_TRUE(placeholderShown(v.get()));
}

TEST_F(CachedIconImageTest, ChangedAddressNeverDrawsTheOldFileAndAClosedViewRecordsNothing) {
  auto v = view("/slow/old.png");
  // The cached icon item is the view's first child; its signal is needed to see each file in turn,
  // not just the last.
  auto* icon = qobject_cast<CachedIconItem*>(v->childItems().value(0));
  ASSERT_TRUE(icon);
  std::vector<QString> files;
  QObject::connect(icon, &CachedIconItem::fileChanged, [&] { files.push_back(icon->file()); });
  ASSERT_TRUE(waitFor([&] { return icon->property("loading").toBool(); }));
  waitFor([] { return false; }, 200ms);
  v->setProperty("url", QString::fromStdString(nginx_.url("/a.png")));
  // Checked before any events run: the old picture has to go in the same step as the address.
  EXPECT_FALSE(v->property("shown").toBool());
  ASSERT_TRUE(waitFor([&] { return v->property("shown").toBool(); }));
  const QString fresh = file(v.get());
  waitFor([] { return false; }, 1500ms);
  EXPECT_EQ(file(v.get()), fresh);
  const QString old = cache_->files().filePathFor(QString::fromStdString(nginx_.url("/slow/old.png")));
  for (const QString& f : files) EXPECT_NE(f, old);
  EXPECT_EQ(recorded_, std::vector<QString>{QString::fromStdString(nginx_.url("/a.png"))});

  // Closed while its download runs: cancelled, nothing recorded afterwards.
  auto closing = view("/slow/old.png");
  // Waiting for the loading state makes sure the view is closed during a download and not before
  // it starts.
  ASSERT_TRUE(waitFor([&] { return closing->childItems().value(0)->property("loading").toBool(); }));
  closing.reset();
  waitFor([] { return false; }, 1500ms);
  // The one entry is a.png from the first half of the test.
  EXPECT_EQ(recorded_.size(), 1u);
  EXPECT_FALSE(QFileInfo::exists(cache_->files().filePathFor(QString::fromStdString(nginx_.url("/slow/old.png")))));
}

TEST_F(CachedIconImageTest, ViewsOutlivingTheCacheShowThePlaceholderAndDoNothing) {
  auto drawn = view("/a.png");
  ASSERT_TRUE(waitFor([&] { return drawn->property("shown").toBool(); }));
  auto loading = view("/slow/old.png");
  ASSERT_TRUE(waitFor([&] { return loading->childItems().value(0)->property("loading").toBool(); }));
  recorded_.clear();
  // The path has to be asked for now, since cache_ is empty after the reset.
  const QString slowFile = cache_->files().filePathFor(QString::fromStdString(nginx_.url("/slow/old.png")));

  cache_.reset();
  // One view has drawn and the other is still downloading. Both are checked without running
  // events, so ending the cache must itself reset them.
  for (QQuickItem* v : {drawn.get(), loading.get()}) {
    EXPECT_FALSE(v->property("shown").toBool());
    EXPECT_TRUE(file(v).isEmpty());
    EXPECT_FALSE(v->childItems().value(0)->property("loading").toBool());
  }
  // The placeholder is checked only after events have run, which gives its loader time to bring it
  // back.
  waitFor([] { return false; }, 100ms);
  EXPECT_TRUE(placeholderShown(drawn.get()));
  // A new address and a new view after the cache: no download, no record.
  drawn->setProperty("url", QString::fromStdString(nginx_.url("/a.svg")));
  auto late = view("/a.svg");
  waitFor([] { return false; }, 1500ms);
  EXPECT_FALSE(drawn->property("shown").toBool());
  EXPECT_FALSE(late->property("shown").toBool());
  EXPECT_TRUE(placeholderShown(late.get()));
  EXPECT_TRUE(recorded_.empty());
  // Neither the changed address nor the new view reached the server, although a.svg exists there.
  EXPECT_EQ(nginx_.requests("/a.svg"), 0);
  EXPECT_FALSE(QFileInfo::exists(slowFile));
  // Destroyed here by hand, so that the views' destructors also run with the cache already gone.
  drawn.reset();
  loading.reset();
  late.reset();
}

}  // namespace
}  // namespace tarvolen::ui_kit
