/*
 * Checks the view models as plain values: the start-up state with its bounded lists, an empty
 * set-up, and callbacks held inside comparable structs. Failures print through the PrintTo
 * template of the included test helper. The two tests share no state, so either can run alone.
 */
#include "app/models/view_state.h"

#include <gtest/gtest.h>

#include "tests/app/models/test_support.h"

namespace tarvolen::models {
namespace {

TEST(ViewState, StartUpStateAndBoundedLists) {
  const AppState start = initialAppState(7, Brightness::dark);
  EXPECT_EQ(start.version, 7);
  EXPECT_EQ(start.brightness, Brightness::dark);
  EXPECT_EQ(start.coreStatus, CoreStatus::connecting);
  EXPECT_EQ(start.pageLabel, PageLabel::dashboard);
  EXPECT_EQ(start.requests.maxLength(), 1000);
  EXPECT_EQ(start.logs.maxLength(), 1000);
  EXPECT_EQ(start.traffics.maxLength(), 30);
  EXPECT_EQ(start.totalTraffic, (Traffic{0, 0}));
  EXPECT_EQ(start, initialAppState(7, Brightness::dark));
  EXPECT_NE(start, initialAppState(8, Brightness::dark));

  // A bounded list drops its oldest entries and leaves the list it came from as it was.
  models::BoundedList<Traffic> traffics = start.traffics;
  // Each added call returns a new list, hence the assignment. With 31 adds to a limit of 30, the
  // entry with up 0 falls out, so index 0 holds up 1 and index 29 holds up 30.
  for (std::int64_t i = 0; i < 31; ++i) traffics = traffics.added(Traffic{i, 0});
  EXPECT_EQ(traffics.size(), 30u);
  EXPECT_EQ(traffics[0].up, 1);
  EXPECT_EQ(traffics[29].up, 30);
  EXPECT_TRUE(start.traffics.isEmpty());
  // A limit of 0 does not mean an empty list: both adds stay.
  EXPECT_EQ(models::BoundedList<Traffic>(0).added({}).added({}).size(), 2u);
  // A list compares by value, like the state around it.
  EXPECT_EQ(traffics, traffics.copy());
  EXPECT_NE(traffics, traffics.added(Traffic{}));
  // The limit takes part in equality, so two empty lists with limits 30 and 500 differ.
  EXPECT_NE(models::BoundedList<Traffic>(30), models::BoundedList<Traffic>(500));
  EXPECT_EQ(models::BoundedList<Traffic>(2, {Traffic{1, 2}}).toString(),
            "BoundedList(maxLength: 2, items: [Traffic(up: 1, down: 2)])");

  // A set-up without a current profile.
  const SetupState none;
  EXPECT_EQ(none.profileId, std::nullopt);
  EXPECT_EQ(none.profileLastUpdateDate, std::nullopt);
  EXPECT_EQ(none.overwriteType, OverwriteType::standard);
  EXPECT_TRUE(none.rules.isEmpty() && none.proxyGroups.isEmpty() && none.addedRules.isEmpty());
  EXPECT_EQ(CommonMessage{}.duration, std::chrono::seconds(3));
}

TEST(ViewState, CallbacksCompareByIdentity) {
  const Callback<ViewElement()> builder([] { return ViewElement{"DashboardPage", nullptr}; });
  const NavigationItem a{.icon = {"Icon", {{"name", "home_outlined"}}}, .builder = builder,
                         .modes = {NavigationItemMode::mobile, NavigationItemMode::desktop}};
  // The icon is rebuilt with equal content while the builder is carried over, so equality and hash
  // must both agree with a.
  const NavigationItem b = a.copyWith(&NavigationItem::icon, ViewElement{"Icon", {{"name", "home_outlined"}}});
  EXPECT_EQ(a, b);
  EXPECT_EQ(hashOf(a), hashOf(b));
  // The lambda body is the same, but a separately built Callback has an identity of its own.
  const NavigationItem c =
      a.copyWith(&NavigationItem::builder, Callback<ViewElement()>([] { return ViewElement{"DashboardPage", nullptr}; }));
  EXPECT_NE(a, c);
  EXPECT_EQ(a.builder().component, "DashboardPage");

  auto notEmpty = Callback<std::optional<std::string>(const std::string&)>(
      [](const std::string& s) -> std::optional<std::string> { return s.empty() ? std::optional<std::string>("empty") : std::nullopt; });
  const FormField f{"Host", "", notEmpty};
  // The validator returns a message for a rejected text and nullopt for an accepted one.
  EXPECT_EQ((*f.validator)(f.value), "empty");
  EXPECT_EQ((*f.validator)("x"), std::nullopt);
  EXPECT_EQ(f.toString(), "FormField(label: Host, value: , validator: Closure)");
  EXPECT_EQ(FormField{}.toString(), "FormField(label: , value: , validator: null)");
}

}  // namespace
}  // namespace tarvolen::models
