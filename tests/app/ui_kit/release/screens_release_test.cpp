// The release rule over the view types the screens' and editors' modules register, made over a test container as
// the screens' own tests make them: each made and destroyed 100 times leaves nothing running and every listener
// list as before (release_probes.h tells what is seen). A type that needs its parent's objects is made inside a
// small stand-in giving them; every type of the modules is either checked or named below with why it is not.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QtQml/QQmlExtensionPlugin>

#include "app/state/qml/state_scope.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/app/ui_kit/release/release_probes.h"
#include "tests/support/quick_app.h"

Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_RouterPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_DashboardPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_HomePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_ProfilesPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Editors_CodeEditorPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Editors_ScriptsPlugin)

namespace tarvolen::screens {
namespace {

using namespace ::tarvolen::testing::release;

// The objects a type's parent hands it, keyed by type name.
const std::map<QString, QString>& standIns() {
  static const std::map<QString, QString> m{
      {QStringLiteral("ConnectionCard"),
       QStringLiteral("Item { DashboardPageState { id: page } ConnectionCard { page: page } }")},
      {QStringLiteral("NetworkDetectionCard"), QStringLiteral("NetworkDetectionCard { detection: null }")},
      {QStringLiteral("ProfileItem"),
       QStringLiteral("ProfileItem { profileId: 1; title: \"A\"; subscription: true; selected: true; updating: true; "
                      "timeAgo: \"Just now\"; hasUsage: true; usage: 0.5; usageText: \"1GB / 2GB\" }")},
  };
  return m;
}

class ScreensReleaseTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    ::tarvolen::testing::quickApp("app_screens_release_test");
    StateTest::SetUp();
    c = &startup();
    state::qml::setStateContainer(c);
    QCoreApplication::setApplicationVersion(QStringLiteral("1.2.3"));
  }
  void TearDown() override {
    state::qml::setStateContainer(nullptr);
    StateTest::TearDown();
  }
  state::ProviderContainer* c = nullptr;
};

TEST_F(ScreensReleaseTest, EveryRegisteredViewTypeMadeAndDestroyed100TimesLeavesNothingRunning) {
  std::vector<ViewType> all;
  for (const QString& entry : QString::fromUtf8(RELEASE_MODULES).split(u',', Qt::SkipEmptyParts)) {
    const auto parts = entry.split(u'=');
    ASSERT_EQ(parts.size(), 2);
    for (const ViewType& t : typesOf(parts[0], parts[1])) all.push_back(t);
  }
  ReleaseBench bench;
  std::vector<ViewType> withKit = all;
  for (const ViewType& t : typesOf(QStringLiteral("Tarvolen.UiKit"), QString::fromUtf8(UI_KIT_DIR))) withKit.push_back(t);
  bench.longLived = singletonsOf(bench.engine, withKit);
  EXPECT_EQ(bench.longLived.size(), 7u);  // the kit's: the screens' modules register none
  bench.takeBaseline();

  std::set<std::string> checked;
  std::map<std::string, std::string> unmade;
  for (const ViewType& t : all) {
    if (t.singleton) continue;
    SCOPED_TRACE((t.uri + u' ' + t.name).toStdString());
    const auto standIn = standIns().find(t.name);
    const QString body = standIn != standIns().end() ? standIn->second : t.name + QStringLiteral(" {}");
    const QByteArray qml = QStringLiteral("import QtQuick\nimport Tarvolen.State\nimport %1\n%2\n").arg(t.uri, body).toUtf8();
    std::string error;
    if (bench.check(t.name, qml, error))
      checked.insert(t.name.toStdString());
    else
      unmade[t.name.toStdString()] = error;
  }
  bench.proveProbes("import QtQuick\nimport Tarvolen.UiKit.Controls\nStarSpinner {}\n");

  std::string names;
  for (const auto& [n, why] : unmade) names += n + " (" + why + ") ";
  std::printf("view types checked: %zu of %zu; not made: %s\n", checked.size(), all.size(), names.c_str());
  const std::set<std::string> expectedUnmade{};
  std::set<std::string> unmadeNames;
  for (const auto& [n, why] : unmade) unmadeNames.insert(n);
  EXPECT_EQ(unmadeNames, expectedUnmade) << names;
  for (const char* must : {"DashboardPage", "ConnectionCard", "NodeSelectionDialog", "HomeScreen", "HomePage",
                           "ProfilesPage", "ProfileFormPage", "ProfileItem", "CodeEditorPage", "ScriptsPage"})
    EXPECT_TRUE(checked.count(must)) << must;
}

}  // namespace
}  // namespace tarvolen::screens
