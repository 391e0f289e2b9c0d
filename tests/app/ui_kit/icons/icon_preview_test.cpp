// The icon editor's preview on virtual time, its slot, cache results and suggestions through a dialog stand-in
// over a real database; the SVG test of addresses.
#include <gtest/gtest.h>

#include "app/database/icon_records_dao.h"
#include "app/ui_kit/icons/animation_controller.h"
#include "app/ui_kit/icons/icon_decode.h"
#include "app/ui_kit/icons/icon_preview.h"
#include "tests/app/database/db_test_support.h"

namespace tarvolen::ui_kit {
namespace {

using namespace std::chrono_literals;
using database::testing::await;

// Checks the preview from its smallest part upwards: the address test, the animation controller,
// the preview controller that holds a file and a position t, and the slot computed from both. The
// last tests drive the dialog operations, which reach a dialog through IconDialogContext and must
// cope with one that has closed or gone. Time moves only when a test advances its virtual clock,
// so positions can be checked to the millisecond.
TEST(IconPreviewTest, SvgUrlIsTheExactLowerCaseEnding) {
  struct Case {
    const char* text;
    bool svg;
  };
  // The comparison is case-sensitive and looks at the very end of the text: ".svg" alone passes,
  // while "a.svg?x" fails because the query comes last.
  for (const Case& c : {Case{".svg", true}, Case{"a.svg", true}, Case{".SVG", false}, Case{"a.svg?x", false},
                        Case{"svg", false}, Case{"", false}}) {
    EXPECT_EQ(isSvgUrl(QString::fromUtf8(c.text)), c.svg) << c.text;
  }
}

TEST(AnimationControllerTest, RunsTakeTheShareOfTheDurationLeft) {
  state::VirtualClock clock;
  AnimationController a(clock, 600ms);
  std::vector<AnimationController::Status> statuses;
  a.addStatusListener([&](AnimationController::Status s) { statuses.push_back(s); });
  a.forward();
  clock.advance(300ms);
  EXPECT_DOUBLE_EQ(a.value(), 0.5);
  a.reverse();
  // Turning back at 0.5 leaves half the way, so the reverse run takes half of 600 ms: still moving
  // after 299 ms, at rest after 300.
  clock.advance(299ms);
  EXPECT_TRUE(a.isAnimating());
  clock.advance(1ms);
  EXPECT_DOUBLE_EQ(a.value(), 0);
  EXPECT_FALSE(a.isAnimating());
  using S = AnimationController::Status;
  // The forward run was turned back before it reached 1, so no status for a finished forward run
  // appears in between.
  EXPECT_EQ(statuses, (std::vector<S>{S::forward, S::reverse, S::dismissed}));
}

TEST(AnimationControllerTest, DestroyedMidRunLeavesNoTimer) {
  state::VirtualClock clock;
  int ticks = 0;
  {
    AnimationController a(clock, 200ms);
    a.addListener([&] { ++ticks; });
    a.forward();
    clock.advance(50ms);
  }
  // The clock outlives the controller. A timer left on it would fire during the next advance and
  // raise the count above this one.
  const int seen = ticks;
  clock.advance(1s);
  EXPECT_EQ(ticks, seen);
}

class PreviewTest : public ::testing::Test {
 protected:
  state::VirtualClock clock_;
  IconPreviewController preview_{clock_};
};

TEST_F(PreviewTest, ClearingWhenClosedIsImmediateAndWhenOpenWaitsForTheClose) {
  int notes = 0;
  preview_.addListener([&] { ++notes; });
  // At t = 0 there is no closing run to wait for, so the listener is told at once, even though
  // there was no file before.
  setIconPreviewFile(preview_, std::nullopt);
  EXPECT_FALSE(preview_.file());
  EXPECT_EQ(notes, 1);

  setIconPreviewFile(preview_, QStringLiteral("/cache/a.png"));
  EXPECT_EQ(preview_.file(), QStringLiteral("/cache/a.png"));
  clock_.advance(600ms);
  EXPECT_DOUBLE_EQ(preview_.t(), 1);
  // The file stays through the 600 ms close so that the shrinking slot still has a picture to
  // draw; it goes in the step that brings t to 0.
  setIconPreviewFile(preview_, std::nullopt);
  clock_.advance(599ms);
  EXPECT_EQ(preview_.file(), QStringLiteral("/cache/a.png"));
  clock_.advance(1ms);
  EXPECT_DOUBLE_EQ(preview_.t(), 0);
  EXPECT_FALSE(preview_.file());
}

TEST_F(PreviewTest, AFileDuringACloseReopensFromWhereItStands) {
  setIconPreviewFile(preview_, QStringLiteral("/cache/a.png"));
  clock_.advance(600ms);
  setIconPreviewFile(preview_, std::nullopt);
  // 200 of 600 ms backwards take t from 1 to 2/3. The new file starts from there, so the remaining
  // third needs 200 ms and not a full run.
  clock_.advance(200ms);
  EXPECT_NEAR(preview_.t(), 2.0 / 3, 1e-9);
  setIconPreviewFile(preview_, QStringLiteral("/cache/b.png"));
  EXPECT_EQ(preview_.file(), QStringLiteral("/cache/b.png"));
  EXPECT_NEAR(preview_.t(), 2.0 / 3, 1e-9);
  clock_.advance(200ms);
  EXPECT_DOUBLE_EQ(preview_.t(), 1);
  // The interrupted close never cleared the file.
  clock_.advance(1s);
  EXPECT_EQ(preview_.file(), QStringLiteral("/cache/b.png"));
}

TEST_F(PreviewTest, SlotWidensFirstThenTheIconPopsIn) {
  const double side = iconPreviewSide(24);
  EXPECT_DOUBLE_EQ(side, 52);
  IconPreviewSlot closed = buildIconPreviewSlot(preview_, QStringLiteral("https://x/a.svg"), side);
  EXPECT_DOUBLE_EQ(closed.width(), 0);
  EXPECT_DOUBLE_EQ(closed.scale, 0.5);
  EXPECT_TRUE(closed.svg);

  setIconPreviewFile(preview_, QStringLiteral("/cache/a.svg"));
  // At 360 of 600 ms the slot already has its full width, 52 + 12 = 64, while the icon is still
  // fully transparent.
  clock_.advance(360ms);
  // The svg flag follows the address passed in, not the stored file: the file still ends in
  // ".svg", but the address ends in ".SVG", so the flag is off.
  IconPreviewSlot widened = buildIconPreviewSlot(preview_, QStringLiteral("https://x/a.SVG"), side);
  EXPECT_NEAR(widened.width(), side + 12, 1e-9);
  EXPECT_DOUBLE_EQ(widened.opacity, 0);
  EXPECT_FALSE(widened.svg);
  // The pop overshoots: grow passes 1 before it settles, the opacity is kept at 1.
  double maxScale = 0;
  // Fifteen steps of 16 ms cover the 240 ms left of the run. The overshoot exists only between its
  // ends, so it has to be sampled on the way.
  for (int i = 0; i < 15; ++i) {
    clock_.advance(16ms);
    const IconPreviewSlot s = buildIconPreviewSlot(preview_, {}, side);
    maxScale = std::max(maxScale, s.scale);
    EXPECT_LE(s.opacity, 1);
  }
  EXPECT_GT(maxScale, 1);
  clock_.advance(600ms);
  const IconPreviewSlot open = buildIconPreviewSlot(preview_, {}, side);
  EXPECT_DOUBLE_EQ(open.width(), side + 12);
  EXPECT_DOUBLE_EQ(open.scale, 1);
  EXPECT_DOUBLE_EQ(open.opacity, 1);
  EXPECT_EQ(open.file, QStringLiteral("/cache/a.svg"));
}

TEST_F(PreviewTest, DisposeStopsListeningAndReleasesTheAnimation) {
  int notes = 0;
  preview_.addListener([&] { ++notes; });
  setIconPreviewFile(preview_, QStringLiteral("/cache/a.png"));
  clock_.advance(100ms);
  preview_.dispose();
  const int seen = notes;
  clock_.advance(1s);
  EXPECT_EQ(notes, seen);
  EXPECT_TRUE(preview_.disposed());
  setIconPreviewFile(preview_, std::nullopt);  // does nothing after release
}

// The dialog as the operations see it.
class DialogStandIn final : public IconDialogContext {
 public:
  explicit DialogStandIn(state::Clock& clock) : preview_(clock) {}
  bool mounted() const override { return mounted_; }
  QString urlText() const override { return text_; }
  IconPreviewController& preview() override { return preview_; }
  void setSuggestions(std::vector<database::IconRecord> records) override {
    suggestions_ = std::move(records);
    ++assignments_;
  }

  bool mounted_ = true;
  QString text_;
  std::vector<database::IconRecord> suggestions_;
  // Counts calls to setSuggestions(), so that emptying the list and filling it can be told apart
  // from a single assignment.
  int assignments_ = 0;
  IconPreviewController preview_;
};

class IconDialogTest : public database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    state::setAppClock(&clock_);
  }
  void TearDown() override {
    state::setAppClock(nullptr);
    DatabaseTest::TearDown();
  }
  std::string urls(const std::vector<database::IconRecord>& records) {
    std::string out;
    for (const auto& r : records) out += (out.empty() ? "" : ",") + r.url;
    return out;
  }
  // A fixed start keeps the record times independent of the real date.
  state::VirtualClock clock_{QDateTime::fromMSecsSinceEpoch(1'000'000)};
};

TEST_F(IconDialogTest, ResultsAfterCloseChangeNothing) {
  auto dialog = std::make_shared<DialogStandIn>(clock_);
  // Progress carries no file and must leave the preview alone; of the two results that follow, the
  // later one wins.
  onIconCacheResult(dialog, IconDownloadProgress{10, 100});
  EXPECT_FALSE(dialog->preview_.file());
  onIconCacheResult(dialog, IconFileResult{QStringLiteral("/cache/1"), true});
  onIconCacheResult(dialog, IconFileResult{QStringLiteral("/cache/2"), false});
  EXPECT_EQ(dialog->preview_.file(), QStringLiteral("/cache/2"));
  dialog->mounted_ = false;
  onIconCacheResult(dialog, IconFileResult{QStringLiteral("/cache/3"), false});
  EXPECT_EQ(dialog->preview_.file(), QStringLiteral("/cache/2"));
  // With the last owner gone the weak pointer is expired, so the operation has to notice that
  // before it can even ask mounted().
  std::weak_ptr<DialogStandIn> gone = dialog;
  dialog.reset();
  onIconCacheResult(gone, IconFileResult{QStringLiteral("/cache/4"), false});
}

TEST_F(IconDialogTest, ReloadListsMatchesNewestFirstAndDropsLateResults) {
  auto& dao = db().iconRecordsDao();
  for (const char* url : {"https://a/flag.png", "https://b/cat.svg", "https://c/flag.svg"}) {
    // The second between saves gives the records different times, which the newest-first order
    // relies on.
    ASSERT_TRUE(await(dao.saveIconRecord(url)));
    clock_.advance(1s);
  }
  auto dialog = std::make_shared<DialogStandIn>(clock_);
  await(reloadIconRecords(dialog, dao));
  EXPECT_EQ(urls(dialog->suggestions_), "https://c/flag.svg,https://b/cat.svg,https://a/flag.png");
  dialog->text_ = QStringLiteral("flag");
  await(reloadIconRecords(dialog, dao));
  EXPECT_EQ(urls(dialog->suggestions_), "https://c/flag.svg,https://a/flag.png");
  EXPECT_EQ(dialog->assignments_, 4);  // emptied, then filled, per reload

  // Closed while the search runs: the list stays emptied.
  auto pending = reloadIconRecords(dialog, dao);
  // Nothing has been awaited yet, so the emptying has to happen before the reload first suspends.
  // Unmounting next puts the close between the emptying and the results.
  EXPECT_TRUE(dialog->suggestions_.empty());
  dialog->mounted_ = false;
  await(std::move(pending));
  EXPECT_TRUE(dialog->suggestions_.empty());
}

}  // namespace
}  // namespace tarvolen::ui_kit
