// The theme page's record edits and the elevated start, without a window.
#include <gtest/gtest.h>

#include <vector>

#include "app/settings/theme/theme_colors.h"
#include "app/settings/tools/run_elevated.h"

namespace tarvolen::settings {
namespace {

using models::ThemeProps;
// Checks the settings helpers that need no window. The theme part passes records through the
// colour edits, which return new records, and compares the results with the stored defaults. The
// elevation part starts programs through a fake shell, while lambda hooks stand in for the disk
// and the log, so the file name, working directory, result code and log line can be read back
// after each call.
constexpr std::int64_t kOther = 0xFF123456;

ThemeProps defaults() { return models::storedDefaultThemeProps(); }

TEST(ThemeColors, ResetShowsExactlyWhenTheColoursLeaveTheirDefaults) {
  EXPECT_TRUE(themeColorsAtDefaults(defaults()));
  // Each record differs from the defaults in one colour setting: another selected colour, no
  // selected colour, a shortened list or another scheme variant. One difference is enough to leave
  // the defaults.
  const ThemeProps changed[] = {
      defaults().copyWith(&ThemeProps::primaryColor, std::optional<std::int64_t>(0xFF1677C8)),
      defaults().copyWith(&ThemeProps::primaryColor, std::optional<std::int64_t>()),
      defaults().copyWith(&ThemeProps::primaryColors, models::List<std::int64_t>({0xFF1677C8, 0xFF356FF6})),
      defaults().copyWith(&ThemeProps::schemeVariant, models::DynamicSchemeVariant::vibrant),
  };
  for (const ThemeProps& t : changed) EXPECT_FALSE(themeColorsAtDefaults(t)) << t.toString();
  // Mode, pure black and text scale are not the colours.
  EXPECT_TRUE(themeColorsAtDefaults(defaults().copyWith(&ThemeProps::themeMode, models::ThemeMode::dark)
                                        .copyWith(&ThemeProps::pureBlack, true)));

  const auto added = withColorAdded(defaults(), kOther);
  // Adding returns an optional, so the test has to stop here on an empty one before the lines
  // below dereference it.
  ASSERT_TRUE(added);
  EXPECT_EQ(added->primaryColors.items().back(), kOther);
  EXPECT_EQ(added->primaryColor, defaults().primaryColor);  // added, not selected
  EXPECT_FALSE(themeColorsAtDefaults(*added));
  // Deleting the colour just added gives back the default list, and the selection was never on it,
  // so the record counts as default again. The check compares values, not whether an edit took
  // place.
  EXPECT_TRUE(themeColorsAtDefaults(withColorDeleted(*added, kOther)));
}

TEST(ThemeColors, DeletingAndAddingAndResetting) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> colors;
    std::optional<std::int64_t> selected;
    std::int64_t marked;
    std::vector<std::int64_t> colorsAfter;
    std::optional<std::int64_t> selectedAfter;
  };
  // Only deleting the selected colour moves the selection: to the brand colour if that is still in
  // the list afterwards, otherwise to none. In the last row the list {kOther, kOther} keeps one
  // entry, because a single match is removed.
  const Case cases[] = {
      {"selected, brand still listed", {kBrandPrimaryColor, kOther}, kOther, kOther, {kBrandPrimaryColor}, kBrandPrimaryColor},
      {"selected brand itself", {kBrandPrimaryColor, kOther}, kBrandPrimaryColor, kBrandPrimaryColor, {kOther}, std::nullopt},
      {"selected, no brand", {kOther, 0xFF00FF00}, kOther, kOther, {0xFF00FF00}, std::nullopt},
      {"not selected", {kOther, 0xFF00FF00}, 0xFF00FF00, kOther, {0xFF00FF00}, 0xFF00FF00},
      {"first occurrence only", {kOther, kOther}, std::nullopt, kOther, {kOther}, std::nullopt},
  };
  for (const Case& c : cases) {
    const ThemeProps t = defaults()
                             .copyWith(&ThemeProps::primaryColors, models::List<std::int64_t>(c.colors))
                             .copyWith(&ThemeProps::primaryColor, c.selected);
    const ThemeProps after = withColorDeleted(t, c.marked);
    EXPECT_EQ(after.primaryColors.items(), c.colorsAfter) << c.name;
    EXPECT_EQ(after.primaryColor, c.selectedAfter) << c.name;
  }

  // A colour already in the default list is refused with an empty optional, so the caller can tell
  // a duplicate from a successful add.
  EXPECT_FALSE(withColorAdded(defaults(), 0xFF1677C8));

  // All three colour settings and three other settings are moved off their defaults, so the checks
  // after the reset show that it restores the first group and leaves mode, pure black and text
  // scale alone.
  const ThemeProps t = defaults()
                           .copyWith(&ThemeProps::primaryColor, std::optional<std::int64_t>())
                           .copyWith(&ThemeProps::primaryColors, models::List<std::int64_t>({kOther}))
                           .copyWith(&ThemeProps::schemeVariant, models::DynamicSchemeVariant::rainbow)
                           .copyWith(&ThemeProps::themeMode, models::ThemeMode::dark)
                           .copyWith(&ThemeProps::pureBlack, true)
                           .copyWith(&ThemeProps::textScale, models::TextScale{true, 1.2});
  const ThemeProps reset = withColorsReset(t);
  EXPECT_TRUE(themeColorsAtDefaults(reset));
  EXPECT_EQ(reset.themeMode, models::ThemeMode::dark);
  EXPECT_TRUE(reset.pureBlack);
  // The extra parentheses keep the comma inside the braces from being read as a separator of macro
  // arguments.
  EXPECT_EQ(reset.textScale, (models::TextScale{true, 1.2}));

  EXPECT_EQ(textScalePercent(0.85), "85%");
  EXPECT_EQ(textScalePercent(1.25), "125%");
  EXPECT_EQ(textScalePercent(1.0), "100%");
}

// Records the shell's call and answers a given code.
struct FakeShell : RunAsShell {
  // Windows shell starts report success with a value above 32, so the preset 42 counts as a
  // successful start until a test changes it.
  std::int64_t code = 42;
  int calls = 0;
  std::u16string verb, file, parameters;
  std::optional<std::u16string> directory;
  int show = -1;
  std::int64_t execute(const std::u16string& v, const std::u16string& f, const std::u16string& p,
                       const std::optional<std::u16string>& d, int s) override {
    ++calls;
    // Only the last call's arguments are kept, so a check on them has to come before the next
    // start; the counter tells whether the shell was reached at all.
    verb = v, file = f, parameters = p, directory = d, show = s;
    return code;
  }
};

TEST(RunElevated, PathsNamesAndTheShellsCode) {
  std::vector<std::pair<QString, bool>> lines;
  std::vector<QString> checked;
  // Paths ending in tool.exe exist and others do not, whatever is on the disk. The lambdas hold
  // references to the two vectors, which are therefore declared first.
  RunElevatedHooks hooks{.fileExists = [&](const QString& p) { checked.push_back(p); return p.endsWith(u"tool.exe"); },
                         .log = [&](const QString& m, bool error) { lines.emplace_back(m, error); }};
  FakeShell shell;

  // A bare name: trimmed, no working directory, no existence check.
  EXPECT_TRUE(runElevated(shell, QStringLiteral("  notepad.exe \t"), QStringLiteral("-x"), 1, hooks));
  EXPECT_EQ(shell.file, u"notepad.exe");
  EXPECT_EQ(shell.verb, u"runas");
  EXPECT_EQ(shell.parameters, u"-x");
  EXPECT_FALSE(shell.directory);
  EXPECT_EQ(shell.show, 1);
  EXPECT_TRUE(checked.empty());
  ASSERT_EQ(lines.size(), 1u);
  // The log keeps the path as it was given, while the shell gets it trimmed: the three spaces
  // after the colon are one from the message and two from the argument.
  EXPECT_EQ(lines[0].first, QStringLiteral("windows runas:   notepad.exe \t -x resultCode:42"));
  EXPECT_FALSE(lines[0].second);

  // A missing path: the error line, nothing started.
  lines.clear();
  EXPECT_FALSE(runElevated(shell, QStringLiteral("C:\\tools\\gone.exe"), {}, 0, hooks));
  // The count is still 1 from the notepad start, which proves that the missing path never reached
  // the shell.
  EXPECT_EQ(shell.calls, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, QStringLiteral("windows runas target is missing: C:\\tools\\gone.exe"));
  EXPECT_TRUE(lines[0].second);

  // A present path: its directory is the working directory; the code decides, empty arguments still log a space.
  struct Code {
    std::int64_t code;
    bool ok;
  };
  // 32 and 33 sit on both sides of the success limit, so a comparison that is off by one fails
  // here.
  for (const Code& c : {Code{32, false}, Code{33, true}, Code{0, false}}) {
    lines.clear();
    shell.code = c.code;
    EXPECT_EQ(runElevated(shell, QStringLiteral("/opt/app/tool.exe"), {}, 0, hooks), c.ok) << c.code;
    EXPECT_EQ(shell.directory, std::optional<std::u16string>(u"/opt/app"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, QStringLiteral("windows runas: /opt/app/tool.exe  resultCode:") + QString::number(c.code));
  }
  // The loop left the code at 0, which would make this start fail. The path now uses backslashes,
  // and the directory must be cut at those as well.
  shell.code = 33;
  EXPECT_TRUE(runElevated(shell, QStringLiteral("C:\\app\\tool.exe"), {}, 0, hooks));
  EXPECT_EQ(shell.directory, std::optional<std::u16string>(u"C:\\app"));

  // No shell on this desktop: the loopback entry stays hidden and its tap starts nothing.
  EXPECT_EQ(windowsShellLibrary(), nullptr);
  EXPECT_FALSE(loopbackToolAvailable());
  openLoopbackTool();
}

}  // namespace
}  // namespace tarvolen::settings
