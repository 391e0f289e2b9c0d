// Cached text metrics: one measurement per key and metrics object, a rebuilt shell measures again; values fixed
// at their first use stay fixed.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "app/ui_kit/metrics/text_metrics.h"

namespace tarvolen::ui_kit {
namespace {

// Checks text measurement and the values derived from it. A TextMetrics object carries one text
// scale and counts its real measurements in layouts(), which shows whether an answer was measured
// or remembered. FirstUseValue lives outside the metrics, so a value kept in it survives a change
// of scale.
class TextMetricsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char arg0[] = "test";
    static char* argv[] = {arg0, nullptr};
    // Measuring text needs a GUI application; one that already exists is used as it is.
    if (!QGuiApplication::instance()) app_ = new QGuiApplication(argc, argv);
  }
  static inline QGuiApplication* app_ = nullptr;
};

TEST_F(TextMetricsTest, BodyHeightsMeasureOncePerMetrics) {
  TextMetrics metrics(1.0);
  const double first = metrics.bodyMediumHeight();
  EXPECT_DOUBLE_EQ(first, 20);
  EXPECT_DOUBLE_EQ(metrics.bodyMediumHeight(), first);
  EXPECT_EQ(metrics.layouts(), 1);
  EXPECT_DOUBLE_EQ(metrics.bodyLargeHeight(), 24);
  EXPECT_EQ(metrics.layouts(), 2);
  // The shell rebuilt at another scale: a new metrics object measures again.
  TextMetrics rebuilt(1.2);
  // 20 at scale 1.0 becomes 20 * 1.2 = 24, and the count starts again at one.
  EXPECT_DOUBLE_EQ(rebuilt.bodyMediumHeight(), 24);
  EXPECT_EQ(rebuilt.layouts(), 1);
}

TEST_F(TextMetricsTest, ScaleIsKeptToTheShellsRange) {
  EXPECT_DOUBLE_EQ(TextMetrics(3).textScale(), 1.4);
  EXPECT_DOUBLE_EQ(TextMetrics(0.1).textScale(), 0.8);
  // NaN compares false with both limits, so clamping alone would let it through; it gives 1.0
  // instead.
  EXPECT_DOUBLE_EQ(TextMetrics(std::nan("")).textScale(), 1.0);
}

TEST_F(TextMetricsTest, LayoutElidesAndKeepsTheLineLimit) {
  TextMetrics metrics(1.0);
  const TextDescription two{QStringLiteral("a rather long first line\nsecond"), kBodyMedium, 1};
  EXPECT_DOUBLE_EQ(metrics.measureTextSize(two).height(), 20);
  const QSizeF wide = metrics.layoutText({QStringLiteral("a rather long line of text"), kBodyMedium});
  const QSizeF cut = metrics.layoutText({QStringLiteral("a rather long line of text"), kBodyMedium}, 40);
  EXPECT_GT(wide.width(), 40);
  EXPECT_LE(cut.width(), 40);
}

TEST_F(TextMetricsTest, ContentPaddingIsFixedAtItsFirstUse) {
  struct Case {
    double first, later, expected;
  };
  // Each case has its own FirstUseValue: after 0.8 gives 14.4, asking at 1.2 still gives 14.4.
  for (const Case& c : {Case{0.8, 1.2, 14.4}, Case{1.0, 0.8, 16}, Case{1.4, 0.8, 16}}) {
    FirstUseValue once;
    EXPECT_DOUBLE_EQ(defaultContentPadding(c.first, once), c.expected) << c.first;
    EXPECT_DOUBLE_EQ(defaultContentPadding(c.later, once), c.expected) << c.first;
  }
}

TEST_F(TextMetricsTest, TwoLineExtentKeepsItsFirstValue) {
  FirstUseValue once;
  TextMetrics small(1.0);
  EXPECT_DOUBLE_EQ(twoLineItemExtent(small, once), 24 + 20 + 12);
  TextMetrics large(1.4);
  EXPECT_DOUBLE_EQ(twoLineItemExtent(large, once), 56);
  // No measurement at all: the stored 56 is returned before the larger metrics are asked.
  EXPECT_EQ(large.layouts(), 0);
}

}  // namespace
}  // namespace tarvolen::ui_kit
