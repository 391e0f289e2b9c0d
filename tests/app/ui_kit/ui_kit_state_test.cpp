// The kit's state without a window: dialog limits and button lines, the dialog states, the HCT picker, the page
// search, the live-list scroll, the sheet frame's choices and the popup placement.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QJSEngine>
#include <QSignalSpy>

#include "app/ui_kit/app_routes.h"
#include "app/ui_kit/color/hct.h"
#include "app/ui_kit/dialog_layout.h"
#include "app/ui_kit/dialog_states.h"
#include "app/ui_kit/page_scaffold_state.h"
#include "app/ui_kit/popup_anchor.h"
#include "app/ui_kit/sheet_scope.h"

namespace tarvolen::ui_kit {
namespace {

// Drives the kit's state classes directly through their setters and actions, and reads the outcome
// from getters and QSignalSpy counts, so no view is loaded. The dialog tests share one pattern:
// fill the fields, then press or confirm; a refusal sets an error text and pops nothing, an
// acceptance sends popRequested with the result as its first argument. The page tests share a
// fixture that records what the search callback receives. Sheet, popup and limit checks are mostly
// tables over pure functions. Steps inside a test depend on their order, because spies accumulate
// and each step starts from the state left by the one before.
TEST(CommonDialogLimitsTest, MaxHeightFollowsTheViewWithinItsBounds) {
  struct Case {
    double view, limit;
  };
  // The rows fit view minus 40, held between 160 and 500: 400 gives 360, 540 and 200 land exactly
  // on the two bounds, and 180 would give 140 but is raised to 160.
  for (const Case& c : {Case{700, 500}, Case{540, 500}, Case{400, 360}, Case{200, 160}, Case{180, 160},
                        Case{0, 160}}) {
    EXPECT_EQ(CommonDialogLimits::maxHeight(c.view), c.limit) << c.view;
  }
}

TEST(CommonDialogLimitsTest, ButtonsWrapInOrderOntoFurtherLines) {
  using Rows = std::vector<std::vector<int>>;
  // 360 less 22 twice leaves 316, the number the cases are built round: with a gap of 8, 154 + 8 +
  // 154 is exactly 316, while 154 + 8 + 155 is 317 and wraps.
  const double line = 360 - 22 - 22;
  // The rows hold button indices, not widths.
  EXPECT_EQ(wrapRows({90, 100}, line, 8), (Rows{{0, 1}}));
  // Two buttons need 150 + 8 + 150 = 308 and fit; the third would bring the line to 466.
  EXPECT_EQ(wrapRows({150, 150, 150}, line, 8), (Rows{{0, 1}, {2}}));
  // Exactly filling the line fits; one more pixel does not.
  EXPECT_EQ(wrapRows({154, 154}, line, 8), (Rows{{0, 1}}));
  EXPECT_EQ(wrapRows({154, 155}, line, 8), (Rows{{0}, {1}}));
  // Wider than the whole line: alone on its line.
  EXPECT_EQ(wrapRows({50, 400, 50}, line, 8), (Rows{{0}, {1}, {2}}));
  // No buttons gives no rows at all, not one empty row.
  EXPECT_TRUE(wrapRows({}, line, 8).empty());
}

// The left button is Reset when the reset value differs from the value the dialog opened with.
// With 7890 for both it is Cancel, and pressing it asks for a dismissal instead of popping a
// result.
TEST(TextInputDialogTest, LeftButtonIsCancelOrResetAndResetIgnoresTheField) {
  TextInputDialogState same;
  same.setValue(QStringLiteral("7890"));
  same.setResetValue(std::optional<QString>(QStringLiteral("7890")));
  EXPECT_FALSE(same.leftIsReset());
  QSignalSpy dismissed(&same, &TextInputDialogState::dismissRequested);
  same.pressLeft();
  EXPECT_EQ(dismissed.count(), 1);

  TextInputDialogState other;
  other.setValue(QStringLiteral("1234"));
  other.setResetValue(std::optional<QString>(QStringLiteral("7890")));
  // A validator gives nullopt to accept and an error text to refuse. toInt() yields 0 for text
  // that is no number, so such text is refused here.
  other.setValidator([](const QString& t) -> std::optional<QString> {
    return t.toInt() > 0 ? std::nullopt : std::optional<QString>(QStringLiteral("bad"));
  });
  EXPECT_TRUE(other.leftIsReset());
  // Typing the default does not turn Reset back into Cancel: the choice is made when the dialog is built.
  other.setText(QStringLiteral("7890"));
  EXPECT_TRUE(other.leftIsReset());
  other.setText(QStringLiteral("not a number"));
  QSignalSpy popped(&other, &TextInputDialogState::popRequested);
  // Submit runs the validator first, so the refused text sets the error and nothing is popped.
  other.submit();
  EXPECT_EQ(popped.count(), 0);
  EXPECT_EQ(other.errorText(), u"bad");
  // The field still holds the refused text, yet Reset pops 7890: it bypasses both the field and
  // the validator.
  other.pressLeft();
  // An assertion rather than an expectation, because at(0) below needs an entry to read.
  ASSERT_EQ(popped.count(), 1);
  EXPECT_EQ(popped.at(0).at(0).toString(), u"7890");
}

// With no validator an empty text is a valid answer, distinct from a dismissal, and surrounding
// spaces are not trimmed.
TEST(TextInputDialogTest, SubmitGivesTheTextAsTypedAndTheCapsHold) {
  TextInputDialogState d;
  d.setValue(QStringLiteral("x"));
  QSignalSpy popped(&d, &TextInputDialogState::popRequested);
  d.setText(QString());
  d.submit();
  ASSERT_EQ(popped.count(), 1);
  EXPECT_EQ(popped.at(0).at(0).toString(), QString());
  d.setText(QStringLiteral("  spaced  "));
  d.submit();
  // The second submit is entry 1 of the same spy: a pop does not lock the state against further
  // submits.
  EXPECT_EQ(popped.at(1).at(0).toString(), u"  spaced  ");

  d.setProperty("maxLength", 32);
  d.setProperty("inputCap", 2048);
  // With both limits set the smaller one wins, here 32 over 2048.
  EXPECT_EQ(d.effectiveCap(), 32);
  d.setText(QString(40, QLatin1Char('a')));
  // Text that is too long is cut by the setter, 40 characters to 32, not refused.
  EXPECT_EQ(d.text().size(), 32);
  // A character outside the BMP counts once and is never split.
  EXPECT_EQ(capText(QStringLiteral("ab\U0001F600c"), 3), QStringLiteral("ab\U0001F600"));
  // A negative cap means no limit.
  EXPECT_EQ(capText(QStringLiteral("abc"), -1), u"abc");
}

// A dialog with a key field pops a list of key and value; one with only a value field pops a plain
// string.
TEST(KeyValueDialogTest, EmptyFieldsAreRefusedWithTheirOwnWordAndResultsTakeTheirShape) {
  KeyValueDialogState pair;
  pair.setKeyField(Field{QStringLiteral("Header name"), QString(), {}});
  pair.setValueField(Field{QStringLiteral("Header value"), QStringLiteral("v"), {}});
  QSignalSpy popped(&pair, &KeyValueDialogState::popRequested);
  // Only the key is empty, since the value starts as "v", so only the key gets an error, and that
  // alone holds back the pop.
  pair.confirm();
  EXPECT_EQ(popped.count(), 0);
  EXPECT_EQ(pair.keyError(), u"Key cannot be empty");
  EXPECT_EQ(pair.valueError(), QString());
  pair.setKeyText(QStringLiteral("k"));
  pair.confirm();
  ASSERT_EQ(popped.count(), 1);
  EXPECT_EQ(popped.at(0).at(0).toList(), (QVariantList{QStringLiteral("k"), QStringLiteral("v")}));

  KeyValueDialogState single;
  single.setValueField(Field{QStringLiteral("Domain"), QString(),
                             [](const QString& t) -> std::optional<QString> {
                               if (t.contains(QLatin1Char(' '))) return QStringLiteral("no spaces");
                               return std::nullopt;
                             }});
  QSignalSpy one(&single, &KeyValueDialogState::popRequested);
  single.confirm();
  // This validator would accept an empty text, as it contains no space, so the refusal comes from
  // the state's own check.
  EXPECT_EQ(single.valueError(), u"Value cannot be empty");
  single.setValueText(QStringLiteral("a b"));
  // The error follows the new text at once, with no confirm in between.
  EXPECT_EQ(single.valueError(), u"no spaces");
  single.setValueText(QStringLiteral("ab"));
  single.confirm();
  ASSERT_EQ(one.count(), 1);
  // The type is checked besides the text, so that a list holding one string would not pass.
  EXPECT_EQ(one.at(0).at(0).typeId(), QMetaType::QString);
  EXPECT_EQ(one.at(0).at(0).toString(), u"ab");
}

// Confirming an untouched palette must pop its starting colour. The picker part then checks that
// hue, chroma and tone are held separately, and that a change to one of them is written through to
// the shared ColorValue.
TEST(ColorPickerTest, PaletteStartsMidGreyAndEachControlMovesOnlyItsValue) {
  EXPECT_EQ(ColorPaletteDialogState::initialArgb(), 0xFF919191u);
  ColorPaletteDialogState palette;
  QSignalSpy popped(&palette, &ColorPaletteDialogState::popRequested);
  palette.confirm();
  ASSERT_EQ(popped.count(), 1);
  EXPECT_EQ(popped.at(0).at(0).toUInt(), 0xFF919191u);

  ColorValue value;
  value.setArgb(0xFF3366CC);
  HctPickerState picker;
  // The picker writes to value through this pointer. value is declared first and so destroyed
  // last, which keeps the pointer valid for the picker's whole life.
  picker.setTarget(&value);
  const color::Hct start = color::Hct::fromArgb(0xFF3366CC);
  EXPECT_NEAR(picker.hue(), start.hue(), 1e-9);
  EXPECT_NEAR(picker.tone(), start.tone(), 1e-9);
  const double hue = picker.hue(), chroma = picker.chroma();
  picker.setHctTone(80);
  // Compared exactly on purpose: hue and chroma must be kept as numbers. Deriving them again from
  // the ARGB value, with its 8-bit channels, would make them drift at each move.
  EXPECT_EQ(picker.hue(), hue);
  EXPECT_EQ(picker.chroma(), chroma);
  EXPECT_EQ(value.argb(), color::solveToArgb(hue, chroma, 80));
  // Eight-bit channels cannot hit tone 80 exactly, hence the half-point tolerance.
  EXPECT_NEAR(color::Hct::fromArgb(value.argb()).tone(), 80, 0.5);
  EXPECT_EQ(picker.selectedTone(), 80);
  // The chroma slider shows at most 150; the state and the thumb keep what it was given.
  picker.setHctChroma(200);
  EXPECT_EQ(picker.shownChroma(), 150);
  EXPECT_EQ(picker.chromaColor(), picker.hctColor(hue, 200, 80));
  picker.setHctChroma(4);
  EXPECT_EQ(picker.shownChroma(), 4);
  picker.setHctTone(45);
  // 45 matches none of the offered tones, so nothing is marked as selected and the answer is -1.
  EXPECT_EQ(picker.selectedTone(), -1);
  // Puts a known tone back before the outside change; black has tone 0, so a picker that followed
  // it would no longer read 80.
  picker.setHctTone(80);
  // An outside change repaints but does not move the controls.
  value.setArgb(0xFF000000);
  EXPECT_EQ(picker.tone(), 80);

  struct Row {
    double width;
    int perRow;
    double swatch;
  };
  // The gaps of 8 lie between swatches only: 7 in a row have 6 gaps, so (300 - 48) / 7 = 36. At
  // width 30 a single swatch takes the whole width, and 11 at width 1000 share 920.
  for (const Row& r : {Row{300, 7, (300 - 48) / 7.0}, Row{30, 1, 30}, Row{1000, 11, (1000 - 80) / 11.0}}) {
    EXPECT_EQ(picker.swatchesPerRow(r.width), r.perRow) << r.width;
    EXPECT_DOUBLE_EQ(picker.swatchWidth(r.width), r.swatch) << r.width;
  }
  // The label switches from white to black somewhere above tone 50 and no later than 60.
  EXPECT_EQ(picker.swatchLabelColor(60), QColor(Qt::black));
  EXPECT_EQ(picker.swatchLabelColor(50), QColor(Qt::white));
}

// Gives each test a page with search enabled and a log of the texts passed to its callback, in
// order.
class PageSearchTest : public ::testing::Test {
 protected:
  PageSearchTest() {
    AppBarSearchState s;
    s.onSearch = [this](const QString& t) { searched.push_back(t); };
    // std::function objects cannot be compared with each other, so this number tells whether a
    // later state carries the same callback.
    s.onSearchId = 1;
    page.setPageSearchState(s);
  }
  PageScaffoldState page;
  std::vector<QString> searched;
};

// Close works in two steps: with text in the field it only clears it, and on an empty field it
// leaves search. Back does both at once.
TEST_F(PageSearchTest, CloseClearsFirstThenLeavesAndBackLeavesSearchKeepingThePage) {
  EXPECT_TRUE(page.showSearchButton());
  EXPECT_FALSE(page.searching());
  page.enterSearch();
  EXPECT_TRUE(page.searching());
  EXPECT_FALSE(page.showSearchButton());
  page.setSearchText(QStringLiteral("abc"));
  page.closePressed();
  EXPECT_TRUE(page.searching());
  EXPECT_EQ(page.searchText(), QString());
  EXPECT_EQ(searched, (std::vector<QString>{QStringLiteral("abc"), QString()}));
  page.closePressed();
  EXPECT_FALSE(page.searching());
  // Leaving with the field already empty reports nothing more to the callback.
  EXPECT_EQ(searched.size(), 2u);

  page.enterSearch();
  page.setSearchText(QStringLiteral("q"));
  // False means that back was used up by leaving search and the page stays; the second call,
  // outside search, gives true.
  EXPECT_FALSE(page.backAction());
  EXPECT_FALSE(page.searching());
  // The pending "q" is cleared on the way out and the callback hears of it, so the page's filter
  // does not outlive the search.
  EXPECT_EQ(searched.back(), QString());
  EXPECT_TRUE(page.backAction());
}

TEST_F(PageSearchTest, SearchTextIsCappedAndRebuildsKeepOrReplaceTheMode) {
  page.enterSearch();
  page.setSearchText(QString(300, QLatin1Char('x')));
  EXPECT_EQ(page.searchText().size(), 256);
  // The callback receives the capped text too, 256 characters of the 300.
  EXPECT_EQ(searched.back().size(), 256);

  // The same callback again: search mode stays.
  AppBarSearchState same;
  // This state carries no function at all; the equal id alone keeps search mode.
  same.onSearchId = 1;
  page.setPageSearchState(same);
  EXPECT_TRUE(page.searching());
  // None: no search and no search button.
  page.setPageSearchState(std::nullopt);
  EXPECT_FALSE(page.searching());
  EXPECT_FALSE(page.showSearchButton());
  // Without a search state, entering search does nothing.
  page.enterSearch();
  EXPECT_FALSE(page.searching());

  // The updater's Unchanged keeps the state; none removes search.
  PageScaffoldState other;
  AppBarSearchState s;
  s.onSearchId = 2;
  other.setPageSearchState(s);
  // An updater can answer with an optional state or with Unchanged. The separate marker is needed
  // because an empty optional already means that search is to be removed.
  other.updateAppBarSearch([](const auto&) { return PageScaffoldState::Update{PageScaffoldState::Unchanged{}}; });
  EXPECT_TRUE(other.searchEnabled());
  EXPECT_TRUE(other.appBarState().toString().startsWith(u"AppBarState(actions: "));
  other.updateAppBarSearch([](const auto&) { return PageScaffoldState::Update{std::optional<AppBarSearchState>()}; });
  EXPECT_FALSE(other.searchEnabled());
}

TEST_F(PageSearchTest, KeywordsNotifyOnlyOnChange) {
  QSignalSpy changed(&page, &PageScaffoldState::keywordsChanged);
  page.addKeyword(QStringLiteral("host"));
  // Adding a keyword that is already there changes nothing and stays silent, as does removing an
  // unknown one below.
  page.addKeyword(QStringLiteral("host"));
  EXPECT_EQ(changed.count(), 1);
  page.removeKeyword(QStringLiteral("other"));
  EXPECT_EQ(changed.count(), 1);
  page.removeKeyword(QStringLiteral("host"));
  EXPECT_EQ(changed.count(), 2);
  EXPECT_TRUE(page.keywords().isEmpty());

  QSignalSpy fab(&page, &PageScaffoldState::fabVisibleChanged);
  // A positive delta hides the button and a negative one shows it. The deltas 12, 30 and -3 give
  // two signals, because 30 finds it already hidden.
  page.userScrolled(12);
  EXPECT_FALSE(page.fabVisible());
  page.userScrolled(30);
  page.userScrolled(-3);
  EXPECT_TRUE(page.fabVisible());
  EXPECT_EQ(fab.count(), 2);
}

TEST(ScrollToEndStateTest, SwitchingOnIsNotAUserScrollAndNewEntriesScrollAgain) {
  ScrollToEndState s;
  QSignalSpy requests(&s, &ScrollToEndState::scrollToEndRequested);
  QSignalSpy user(&s, &ScrollToEndState::userScroll);
  s.setItems({1, 2});
  EXPECT_EQ(requests.count(), 0);  // off: nothing follows the list
  // Switching on asks for a scroll at once, though the list did not change, and sets busy until
  // scrollFinished().
  s.setAutoScrollToEnd(true);
  EXPECT_EQ(requests.count(), 1);
  EXPECT_TRUE(s.busy());
  // While busy, a scroll report is taken for the state's own movement and is not passed on as the
  // user's.
  s.userScrolled();
  EXPECT_EQ(user.count(), 0);
  s.scrollFinished();
  EXPECT_FALSE(s.busy());
  s.setItems({1, 2});
  EXPECT_EQ(requests.count(), 1);  // equal element by element
  s.setItems({1, 2, 3});
  EXPECT_EQ(requests.count(), 2);
  // A scroll caused by new entries does not set busy, so the user's scroll right after it is
  // reported.
  EXPECT_FALSE(s.busy());
  s.userScrolled();
  EXPECT_EQ(user.count(), 1);
  // Already at the end, 500 of 500, no scroll is needed; at 420 it is.
  EXPECT_FALSE(ScrollToEndState::needsScroll(500, 500));
  EXPECT_TRUE(ScrollToEndState::needsScroll(420, 500));
}

TEST(SheetFrameTest, CloseModeAndTheSheetButtonsPlace) {
  using P = SheetTitleBar::ButtonPlace;
  struct Case {
    SheetType::Value type;
    bool hasClose, canGoBack, actions;
    bool closeMode;
    P place;
  };
  // For the sheets listed, close mode is off only when hasClose and canGoBack are both true. In
  // close mode the button trails unless there are actions, which send it to the leading side;
  // outside close mode it leads. A page gets no button.
  for (const Case& c : {
           Case{SheetType::Page, false, false, false, false, P::None},
           Case{SheetType::SideSheet, false, true, false, true, P::Trailing},
           Case{SheetType::SideSheet, false, true, true, true, P::Leading},
           Case{SheetType::SideSheet, true, false, false, true, P::Trailing},
           Case{SheetType::SideSheet, true, true, false, false, P::Leading},
           Case{SheetType::BottomSheet, true, true, true, false, P::Leading},
       }) {
    const bool mode = SheetTitleBar::closeMode(c.type, c.hasClose, c.canGoBack);
    EXPECT_EQ(mode, c.closeMode) << SheetType::text(c.type).toStdString();
    EXPECT_EQ(SheetTitleBar::buttonPlace(c.type, mode, c.actions), c.place) << SheetType::text(c.type).toStdString();
  }
  // The threshold is exclusive: 6 still counts as not scrolled.
  EXPECT_FALSE(SheetTitleBar::scrolledUnder(6));
  EXPECT_TRUE(SheetTitleBar::scrolledUnder(7));
  // 200-wide content under a 360 constraint covers the rightmost 200 when open.
  const double w = SideSheetLayout::panelWidth(200, 360);
  EXPECT_EQ(w, 200);
  // The last argument is how far the sheet is open: at 1 the panel starts at 1000 - 200 = 800, at
  // 0 it starts at 1000, just past the right edge.
  EXPECT_EQ(SideSheetLayout::panelX(1000, w, 1), 800);
  EXPECT_EQ(SideSheetLayout::panelX(1000, w, 0), 1000);
  EXPECT_EQ(SideSheetLayout::panelWidth(500, 360), 360);
  // Content without an implicit width (anchored or laid out) takes the whole allowance, never zero.
  EXPECT_EQ(SideSheetLayout::panelWidth(0, 400), 400);
  EXPECT_EQ(SideSheetLayout::panelWidth(-1, 360), 360);
}

// Items want an application object.
void ensureApp() {
  // Static, because QGuiApplication keeps references to argc and argv for as long as it lives.
  static int argc = 1;
  static char name[] = "app_ui_kit_test";
  static char* argv[] = {name, nullptr};
  // Qt allows one application object per process, so an existing one is reused. This one is left
  // alive until the process ends.
  if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
}

TEST(SheetScopeTest, ScopeIsFoundFromInsideAndReplacementNotifiesOnlyWhenBothDiffer) {
  ensureApp();
  QJSEngine engine;
  SheetScope scope;
  // Children are declared after their parents, so they are destroyed first and detach themselves;
  // a parent destroyed earlier would try to delete these stack objects.
  QQuickItem inner(&scope);
  QQuickItem deeper(&inner);
  EXPECT_EQ(SheetScope::of(&deeper), &scope);
  QQuickItem alone;
  EXPECT_EQ(SheetScope::of(&alone), nullptr);

  QSignalSpy revision(&scope, &SheetScope::revisionChanged);
  const QJSValue f1 = engine.evaluate(QStringLiteral("(function(r) {})"));
  // The same source evaluated twice gives two distinct function objects, which is what makes f1
  // and f2 differ.
  const QJSValue f2 = engine.evaluate(QStringLiteral("(function(r) {})"));
  scope.replace(SheetType::Page, f1);  // only the function differs
  EXPECT_EQ(revision.count(), 0);
  scope.replace(SheetType::SideSheet, f1);  // only the type differs
  EXPECT_EQ(revision.count(), 0);
  scope.replace(SheetType::BottomSheet, f2);
  EXPECT_EQ(revision.count(), 1);
  EXPECT_EQ(scope.type(), SheetType::BottomSheet);
}

TEST(PopupPlacementTest, PopupStaysSixteenInsideAndTakesZeroWhenLargerThanTheWindow) {
  // The first case is 400 + 48 - 200 = 248 and 100 - 8 = 92. The second would be 638 and 572 but
  // is held to 800 - 16 - 200 = 584 and 600 - 16 - 150 = 434. In the last, 800 - 16 - 790 is -6,
  // so zero wins over the margin.
  const QSizeF window(800, 600);
  struct Case {
    QPointF anchor;
    QSizeF popup;
    QPointF placed;
  };
  for (const Case& c : {
           // Right edge at anchor.x + 48, top at anchor.y - 8.
           Case{{400, 100}, {200, 150}, {248, 92}},
           // Near the right and bottom edges: 16 inside.
           Case{{790, 580}, {200, 150}, {584, 434}},
           // Near the top-left corner: at 0.
           Case{{10, 2}, {200, 150}, {0, 0}},
           // Wider and taller than the window: that edge at 0.
           Case{{400, 300}, {900, 700}, {0, 0}},
           Case{{790, 300}, {790, 100}, {0, 292}},
       }) {
    EXPECT_EQ(PopupPlacement::place(c.anchor, c.popup, window), c.placed)
        << c.anchor.x() << "," << c.anchor.y() << " " << c.popup.width() << "x" << c.popup.height();
  }
}

// The first pop or dismissal settles the route; later ones neither change the result nor signal
// again.
TEST(AppRouteTest, CompletesOnceWithTheFirstAnswer) {
  AppRoute route;
  QSignalSpy finished(&route, &AppRoute::finished);
  route.pop(QStringLiteral("a"));
  route.dismiss();
  route.pop(QStringLiteral("b"));
  EXPECT_EQ(finished.count(), 1);
  ASSERT_TRUE(route.result().has_value());
  EXPECT_EQ(route.result()->toString(), u"a");

  AppRoute barrier;
  barrier.dismiss();
  barrier.pop(1);
  EXPECT_TRUE(barrier.completed());
  // A dismissed route is completed but holds no result, and a late pop cannot add one.
  EXPECT_FALSE(barrier.result().has_value());
}

}  // namespace
}  // namespace tarvolen::ui_kit
