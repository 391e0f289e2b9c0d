// The release rule over every view type the kit's modules register: each made and destroyed 100 times leaves
// nothing running and every listener list as before (release_probes.h tells what is seen).
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QtQml/QQmlExtensionPlugin>

#include "tests/app/ui_kit/release/release_probes.h"

Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)

namespace tarvolen::ui_kit {
namespace {

using namespace ::tarvolen::testing::release;

QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "app_ui_kit_release_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* a = new QGuiApplication(argc, argv);
  return *a;
}

// The objects a type's parent hands it, keyed by type name: a route object, the overlay's notice state, the menu.
const std::map<QString, QString>& standIns() {
  static const QString route = QStringLiteral("route: QtObject { function dismiss() {} function pop(r) {} }");
  static const QString routed = QStringLiteral("Item { id: nav\n%1 { %2\nnavigator: nav\ncontent: Component { Item {} } } }");
  static const std::map<QString, QString> m{
      {QStringLiteral("ActionMenuEntry"),
       QStringLiteral("Item { id: menu; ActionMenuEntry { entry: ({ label: \"A\", icon: \"x\", danger: true }); "
                      "menu: menu } }")},
      {QStringLiteral("PageRoute"), routed.arg(QStringLiteral("PageRoute"), route)},
      {QStringLiteral("SideSheetRoute"), routed.arg(QStringLiteral("SideSheetRoute"), route)},
      {QStringLiteral("ContainerRoute"), routed.arg(QStringLiteral("ContainerRoute"), route)},
      {QStringLiteral("AppDialogRoute"), QStringLiteral("Item { AppDialogRoute { %1\ncontent: Component { Item {} } } }").arg(route)},
      {QStringLiteral("BottomSheetRoute"), QStringLiteral("Item { BottomSheetRoute { %1\ncontent: Component { Item {} } } }").arg(route)},
      {QStringLiteral("HctColorPicker"), QStringLiteral("Item { ColorValue { id: value } HctColorPicker { target: value } }")},
      {QStringLiteral("NoticeOverlay"),
       QStringLiteral("NoticeOverlay { notices: QtObject { property bool showing: true; property string text: \"A\"; "
                      "property bool hasAction: true; property string actionText: \"Undo\"; property int noticeId: 1; "
                      "function removeNotice(id) {} function runNoticeAction() {} } }")},
  };
  return m;
}

std::vector<ViewType> moduleTypes() {
  std::vector<ViewType> all;
  for (const QString& entry : QString::fromUtf8(RELEASE_MODULES).split(u',', Qt::SkipEmptyParts)) {
    const auto parts = entry.split(u'=');
    EXPECT_EQ(parts.size(), 2);
    for (const ViewType& t : typesOf(parts[0], parts[1])) all.push_back(t);
  }
  return all;
}

TEST(ViewReleaseTest, EveryRegisteredViewTypeMadeAndDestroyed100TimesLeavesNothingRunning) {
  app();
  ReleaseBench bench;
  const std::vector<ViewType> all = moduleTypes();
  ASSERT_GT(all.size(), 20u);
  bench.longLived = singletonsOf(bench.engine, all);
  EXPECT_EQ(bench.longLived.size(), 7u);  // AppDialogs, DialogLayout, Messages, PopGuards, PopupLayout, SheetLayout, Sheets
  bench.takeBaseline();

  int checked = 0;
  std::map<std::string, std::string> unmade;
  for (const ViewType& t : all) {
    if (t.singleton) continue;
    SCOPED_TRACE((t.uri + u' ' + t.name).toStdString());
    const auto standIn = standIns().find(t.name);
    const QString body = standIn != standIns().end() ? standIn->second : t.name + QStringLiteral(" {}");
    std::string error;
    if (bench.check(t.name, QStringLiteral("import QtQuick\nimport %1\n%2\n").arg(t.uri, body).toUtf8(), error))
      ++checked;
    else
      unmade[t.name.toStdString()] = error;
  }
  bench.proveProbes("import QtQuick\nimport Tarvolen.UiKit.Controls\nStarSpinner {}\n");

  // Not made by QML at all: the route object (made by its opener), the overlay's state (made by the shell) and
  // an enumeration.
  std::string names;
  std::set<std::string> unmadeNames;
  for (const auto& [n, why] : unmade) {
    names += n + " (" + why + ") ";
    unmadeNames.insert(n);
  }
  std::printf("view types checked: %d of %zu; not made: %s\n", checked, all.size(), names.c_str());
  EXPECT_EQ(unmadeNames, (std::set<std::string>{"AppRoute", "NoticeOverlayState", "SheetType"})) << names;
  EXPECT_GT(checked, 40);
}

}  // namespace
}  // namespace tarvolen::ui_kit
