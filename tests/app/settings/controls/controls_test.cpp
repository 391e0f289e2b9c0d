// The shared controls' logic: emoji runs and their rich text, grid helpers, the re-entry guard, card colours,
// grouped rows, the empty state and its drawings, and what an icon text shows.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <QBuffer>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QTimer>
#include <QCoro/QCoroTimer>

#include "app/settings/controls/card_style.h"
#include "app/settings/controls/emoji_runs.h"
#include "app/settings/controls/grid_helpers.h"
#include "app/settings/controls/reentry_guard.h"
#include "app/settings/controls/themed_assets.h"
#include "tests/support/quick_app.h"

namespace tarvolen::settings {
namespace {

// One input and the pieces expected from it in order; the flag is true for an emoji piece.
struct RunCase {
  const char16_t* text;
  std::vector<std::pair<std::u16string, bool>> runs;
};

// Start and length count UTF-16 units, as QString::mid does, so an emoji outside the basic plane
// takes two. Comparing the cut-out texts instead of offsets makes a failure readable.
std::vector<std::pair<std::u16string, bool>> runsOf(const QString& text) {
  std::vector<std::pair<std::u16string, bool>> out;
  for (const EmojiRun& r : splitEmojiRuns(text)) out.emplace_back(text.mid(r.start, r.length).toStdU16String(), r.emoji);
  return out;
}

TEST(EmojiRuns, SplitsSequencesAsWholes) {
  // Neighbouring text merges into one run, but each emoji sequence stands alone: "a", two equal
  // faces and "b" give four runs. A digit is emoji only with the keycap mark U+20E3, with or
  // without U+FE0F before it, so "12" stays text.
  const RunCase cases[] = {
      {u"", {}},
      {u"plain name", {{u"plain name", false}}},
      // A flag between words: both regional indicators in one run.
      {u"Node \U0001F1EF\U0001F1F5 Tokyo", {{u"Node ", false}, {u"\U0001F1EF\U0001F1F5", true}, {u" Tokyo", false}}},
      {u"1\uFE0F\u20E3x", {{u"1\uFE0F\u20E3", true}, {u"x", false}}},
      {u"1\u20E3", {{u"1\u20E3", true}}},
      {u"12", {{u"12", false}}},
      // Family joined by zero-width joiners.
      {u"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", {{u"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", true}}},
      {u"\U0001F44D\U0001F3FD!", {{u"\U0001F44D\U0001F3FD", true}, {u"!", false}}},
      {u"\u00A9 2024", {{u"\u00A9", true}, {u" 2024", false}}},
      {u"\u2764\u200D\U0001F525", {{u"\u2764\u200D\U0001F525", true}}},
      {u"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", {{u"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", true}}},
      {u"a\U0001F600\U0001F600b", {{u"a", false}, {u"\U0001F600", true}, {u"\U0001F600", true}, {u"b", false}}},
  };
  for (const RunCase& c : cases) EXPECT_EQ(runsOf(QString::fromStdU16String(c.text)), c.runs) << QString::fromStdU16String(c.text).toStdString();
}

TEST(EmojiRuns, LoneSurrogatesAndLongTextsStayText) {
  // 0xD83C is a high surrogate with no low one after it, and 0xDDEF a low one with no high one
  // before it. Neither forms a character, so the four units stay one text run.
  const QString lone = QStringLiteral("a") + QChar(0xD83C) + QStringLiteral("b") + QChar(0xDDEF);
  EXPECT_EQ(runsOf(lone), (std::vector<std::pair<std::u16string, bool>>{{lone.toStdU16String(), false}}));
  const QString big(100000, QChar(u'x'));
  const auto runs = splitEmojiRuns(big);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].length, 100000);
  // A lower bound instead of an exact count lets the emoji table grow while still catching one
  // that loaded empty or in part.
  EXPECT_GT(EmojiMatcher::instance().sequenceCount(), 3000u);
}

TEST(EmojiRuns, RichTextEscapesOutsideTextAndMarksOnlyEmoji) {
  // Names come from outside and are shown as rich text. Escaping <, > and & keeps an img tag as
  // visible characters, so it is neither laid out nor loaded.
  EXPECT_EQ(emojiRichText(u"<b>x</b> & <img src=http://127.0.0.1/x>"),
            QStringLiteral("&lt;b&gt;x&lt;/b&gt; &amp; &lt;img src=http://127.0.0.1/x&gt;"));
  EXPECT_EQ(emojiRichText(u"a\U0001F600"), QString::fromStdU16String(u"a<span style=\"font-family:'Twemoji'\">\U0001F600</span>"));
}

TEST(GridHelpers, ChunksAndFills) {
  const std::vector<int> seven{1, 2, 3, 4, 5, 6, 7};
  std::vector<std::vector<int>> rows;
  // Seven items in chunks of three give sizes 3, 3 and 1: the last row is short and not padded.
  for (auto row : chunkIterable(seven, 3)) rows.emplace_back(row.begin(), row.end());
  EXPECT_EQ(rows, (std::vector<std::vector<int>>{{1, 2, 3}, {4, 5, 6}, {7}}));
  rows.clear();
  const std::vector<int> none;
  // An empty input gives no rows at all, not a single empty one.
  for (auto row : chunkIterable(none, 3)) rows.emplace_back(row.begin(), row.end());
  EXPECT_TRUE(rows.empty());
  rows.clear();
  const std::vector<int> pair{1, 2};
  // A chunk size of 0 counts as 1, so the loop still moves forward and ends.
  for (auto row : chunkIterable(pair, 0)) rows.emplace_back(row.begin(), row.end());
  EXPECT_EQ(rows, (std::vector<std::vector<int>>{{1}, {2}}));

  const std::vector<int> two{10, 20};
  std::vector<int> cells;
  // The filler gets the position in the whole result, not a count from its own start: with two
  // items and four cells it is asked for 2 and 3, giving -2 and -3.
  for (int v : takeOrFill(std::span<const int>(two), 4, [](std::size_t i) { return -static_cast<int>(i); }))
    cells.push_back(v);
  EXPECT_EQ(cells, (std::vector<int>{10, 20, -2, -3}));
  cells.clear();
  // With more items than cells the list is cut at the count and no filler value appears.
  for (int v : takeOrFill(std::span<const int>(seven), 3, [](std::size_t) { return 0; })) cells.push_back(v);
  EXPECT_EQ(cells, (std::vector<int>{1, 2, 3}));
}

// Suspends for about a millisecond and resumes from the event loop. The loop in the guard test
// relies on it to wait for release without blocking the thread.
QCoro::Task<> tick() {
  QTimer t;
  t.setSingleShot(true);
  t.start(1);
  co_await t;
}

TEST(ReentryGuard, SecondTriggerWhileRunningDoesNothing) {
  testing::quickApp("app_settings_controls_test");
  bool testing = false;
  int runs = 0;
  bool release = false;
  auto work = [&]() -> QCoro::Task<> {
    ++runs;
    while (!release) co_await tick();
  };
  // A QCoro task starts running when it is called, so work has reached its first wait and the flag
  // is set before the second call looks at it.
  auto first = runGuarded(testing, work);
  auto second = runGuarded(testing, work);
  EXPECT_TRUE(testing);
  // Set before either task is awaited, as the first one loops until it sees the flag. The results
  // tell whether the work ran: false for the refused call, true for the first.
  release = true;
  EXPECT_FALSE(QCoro::waitFor(std::move(second)));
  EXPECT_TRUE(QCoro::waitFor(std::move(first)));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(testing);
  // A failed run clears the flag too.
  EXPECT_TRUE(QCoro::waitFor(runGuarded(testing, []() -> QCoro::Task<> {
    // Suspending before the throw makes the failure arrive in a resumed coroutine. The guard still
    // answers true because the work did run, and the exception does not reach the caller.
    co_await tick();
    throw std::runtime_error("core went away");
  })));
  EXPECT_FALSE(testing);
}

// Each role has its own colour, so a border or background taken from the wrong role shows up in
// the comparison.
QVariantMap scheme() {
  return {{"primary", QColor(0xFF112233)},          {"surfaceContainerHighest", QColor(0xFF445566)},
          {"surfaceContainerLow", QColor(0xFF010101)}, {"surfaceContainerHigh", QColor(0xFF020202)},
          {"secondaryContainer", QColor(0xFF030303)},  {"error", QColor(0xFFAA0000)},
          {"surface", QColor(0xFF999999)}};
}

TEST(CardColors, BorderPerTypeAndState) {
  // The border is 0xAARRGGBB, or nullopt for no border. The top byte is the opacity: 0x99 is 153
  // of 255, or 60 %, and 0x4D is about 30 %.
  struct Case {
    CardState state;
    std::optional<QRgb> border;
  };
  // On plain cards the third flag brings in the error colour and wins over the second, which alone
  // gives primary; the fourth changes the shade or strength. Filled cards have no border unless
  // the third flag is set.
  const Case cases[] = {
      {{CardType::plain, false, false, false}, 0xFF445566},
      {{CardType::plain, false, false, true}, 0x99112233},
      {{CardType::plain, true, false, false}, 0xFF112233},
      {{CardType::plain, true, false, true}, 0xCC112233},
      {{CardType::plain, false, true, false}, 0x4DAA0000},
      {{CardType::plain, true, true, false}, 0x99AA0000},
      {{CardType::plain, false, true, true}, 0x61AA0000},
      {{CardType::plain, true, true, true}, 0xCCAA0000},
      {{CardType::filled, true, false, true}, std::nullopt},
      {{CardType::filled, false, true, false}, 0xFFAA0000},
  };
  for (const Case& c : cases) {
    const CardColors colors = cardColors(c.state, scheme());
    // Stops the test on a mismatch, so the dereference below happens only when both sides have a
    // border.
    ASSERT_EQ(colors.border.has_value(), c.border.has_value());
    if (c.border) {
      EXPECT_EQ(colors.border->rgba(), *c.border);
    }
  }
  // Flags left out of the braces are false. A filled card with only the second flag set takes
  // secondaryContainer at 0xCC, or 80 %, as its background.
  EXPECT_EQ(cardColors({CardType::filled, true}, scheme()).background.rgba(), 0xCC030303u);
  // Unset roles fall back: surfaceContainerHighest to surface.
  QVariantMap partial = scheme();
  partial.remove("surfaceContainerHighest");
  EXPECT_EQ(cardColors({}, partial).border->rgba(), 0xFF999999u);
}

TEST(GroupedRows, CornersAndDividersFollowThePlace) {
  // The only row of a group is both its first and its last, so it is rounded at both ends and has
  // nothing to be divided from.
  const GroupedRowShape one = groupedRowShape(itemPositionFor(0, 1), false, false);
  EXPECT_EQ(one.topRadius, 24);
  EXPECT_EQ(one.bottomRadius, 24);
  EXPECT_FALSE(one.divider);
  const GroupedRowShape first = groupedRowShape(itemPositionFor(0, 3), false, false);
  const GroupedRowShape middle = groupedRowShape(itemPositionFor(1, 3), false, false);
  const GroupedRowShape last = groupedRowShape(itemPositionFor(2, 3), false, false);
  EXPECT_EQ(first.topRadius, 24);
  EXPECT_EQ(first.bottomRadius, 0);
  EXPECT_TRUE(first.divider);
  EXPECT_EQ(middle.topRadius + middle.bottomRadius, 0);
  EXPECT_TRUE(middle.divider);
  EXPECT_EQ(last.bottomRadius, 24);
  EXPECT_FALSE(last.divider);
  // A middle row normally has a divider, so its absence here comes from the second argument, which
  // also turns the row into a stadium.
  const GroupedRowShape dragged = groupedRowShape(ItemPosition::middle, true, false);
  EXPECT_TRUE(dragged.stadium);
  EXPECT_FALSE(dragged.divider);
  // The first of several rows would have a divider too; the third argument alone takes it away.
  EXPECT_FALSE(groupedRowShape(ItemPosition::start, false, true).divider);
}

TEST(EmptyState, SitsAboveTheCentre) {
  // The free height is shared 3 to 5 above and below: (1000 - 300) * 0.375 = 262.5, where true
  // centring would give 350. Content taller than the space would give a negative top, which is
  // held at 0.
  EXPECT_DOUBLE_EQ(emptyStateTop(1000, 300), 262.5);
  EXPECT_DOUBLE_EQ(emptyStateTop(100, 300), 0);
}

TEST(ThemedSvg, ReplacesPlaceholdersInOrderAndKeepsOthers) {
  const QVariantMap s{{"secondaryContainer", QColor(0xFFAB12CD)}, {"primary", QColor(0x80123456)},
                      {"surface", QColor(0xFFFFFFFF)}, {"outlineVariant", QColor(0xFF000001)}};
  // The four placeholders map to secondaryContainer, primary, surface and outlineVariant. Matching
  // is by exact upper-case text, so the lower-case #e8def8 at the end stays although it names the
  // same colour.
  EXPECT_EQ(recolorSvg("<a fill=\"#E8DEF8\"/><b fill=\"#6750A4\"/><c fill=\"#FDF7FF\" s=\"#C4C7C5\"/>#e8def8", s),
            QStringLiteral("<a fill=\"#ab12cd\"/><b fill=\"#123456\"/><c fill=\"#ffffff\" s=\"#000001\"/>#e8def8"));
  EXPECT_EQ(recolorSvg("<svg fill=\"#123123\"/>", s), QStringLiteral("<svg fill=\"#123123\"/>"));
  EXPECT_TRUE(themedSvgUrl(":/assets/images/empty/log.svg", s).startsWith("data:image/svg+xml;base64,"));
  EXPECT_TRUE(themedSvgUrl(":/assets/images/empty/missing.svg", s).isEmpty());
  // Each drawing has to load and contain the primary placeholder; without it, recolouring would
  // leave that part in its fixed colour under every theme.
  for (const char* name : {"log", "proxy", "data", "profile", "script", "rule", "connection"}) {
    const auto text = assetText(QStringLiteral(":/assets/images/empty/%1.svg").arg(QLatin1String(name)));
    ASSERT_TRUE(text) << name;
    EXPECT_TRUE(text->contains("#6750A4")) << name;
  }
}

// Encodes a real PNG in memory, so the image tests choose exact dimensions without files on disk.
QString pngDataUri(QSize size) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QByteArray png;
  QBuffer b(&png);
  b.open(QIODevice::WriteOnly);
  image.save(&b, "PNG");
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

TEST(IconView, DefaultGlyphUnlessADecodableSmallImage) {
  testing::quickApp("app_settings_controls_test");
  EXPECT_EQ(iconViewSource("").kind, IconViewSource::defaultGlyph);
  EXPECT_EQ(iconViewSource("data:image/png;base64,bm90IGFuIGltYWdl").kind, IconViewSource::defaultGlyph);
  // 2 << 20 is 2,097,152 bytes, which base64 turns into 2,796,204 characters.
  const QString big = QStringLiteral("data:image/png;base64,") + QString::fromLatin1(QByteArray(2 << 20, 'a').toBase64());
  EXPECT_EQ(iconViewSource(big).kind, IconViewSource::defaultGlyph);
  // A valid PNG of few bytes, refused for its 5000 pixel width; a limit on the text length alone
  // would let it through.
  EXPECT_EQ(iconViewSource(pngDataUri({5000, 1})).kind, IconViewSource::defaultGlyph);
  const IconViewSource small = iconViewSource(pngDataUri({8, 8}));
  EXPECT_EQ(small.kind, IconViewSource::image);
  EXPECT_TRUE(small.url.startsWith("data:image/png;base64,"));
  // The .invalid domain is reserved and never resolves, so the answer comes from the form of the
  // text and needs no network.
  const IconViewSource address = iconViewSource("https://example.invalid/icon.png");
  EXPECT_EQ(address.kind, IconViewSource::address);
}

TEST(StarPath, PointsReachTheBoxAndSquashMovesTheValleysOut) {
  // The star has five points and valleys at 0.3 of the radius. The third value is the rounding and
  // the last one the squash, both 0 here; the centre of the 200 by 200 box is (100, 100).
  const QPainterPath sharp = starPainterPath({5, 0.3, 0, 0, 0, 0}, 200, 200);
  EXPECT_TRUE(sharp.contains(QPointF(100, 2)));    // the top point, unrounded
  EXPECT_TRUE(sharp.contains(QPointF(100, 100)));
  EXPECT_LE(sharp.boundingRect().bottom(), 200.01);
  // Between two points at 60 of the radius: outside the thin star, inside once squashed to the polygon.
  const QPointF between(100 + 60 * std::cos(-std::numbers::pi / 2 + std::numbers::pi / 5),
                        100 + 60 * std::sin(-std::numbers::pi / 2 + std::numbers::pi / 5));
  // The probe lies at -90 + 36 = -54 degrees, near (135.3, 51.5). The valley there reaches only 30
  // from the centre, so 60 is outside; squashed to a polygon, the edge lies at 100 * cos 36
  // degrees, about 80.9, so 60 is inside.
  EXPECT_FALSE(sharp.contains(between));
  EXPECT_TRUE(starPainterPath({5, 0.3, 0, 0, 0, 1}, 200, 200).contains(between));
  // Rounding pulls the tip in.
  EXPECT_FALSE(starPainterPath({5, 0.3, 1, 0, 0, 0}, 200, 200).contains(QPointF(100, 2)));
}

}  // namespace
}  // namespace tarvolen::settings
