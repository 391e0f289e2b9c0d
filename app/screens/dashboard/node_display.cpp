/*
 * Pure helpers that turn node data into what the dialog shows: halved delays, region flags, chain
 * suffixes, filtered and sorted node lists, and group descriptions. Flags come from a token table
 * compiled once into matchers, and `regionFlagOf` puts a locked memo in front of that search
 * because rebuilds ask for the same names again and again. Apart from this memo and the tables
 * built on first use, nothing is kept between calls.
 */
#include "app/screens/dashboard/node_display.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include <QHash>
#include <QRegularExpression>

#include "app/l10n/messages.h"

namespace tarvolen::screens::dashboard {

namespace {

// `letters` must be two capital ASCII letters, since `flagOf` does arithmetic on them.
struct FlagRow {
  const char* letters;
  std::vector<const char*> tokens;
};

// Row order decides between several matches: "Japan via Hong Kong" gets Hong Kong's flag because
// that row comes first. Latin tokens must be in capitals, as they are compared with the
// upper-cased name.
const std::vector<FlagRow>& flagRows() {
  static const std::vector<FlagRow> rows{
      {"HK", {"HK", "HKG", "HONG KONG", "香港"}},
      {"TW", {"TW", "TPE", "TAIWAN", "台湾", "臺灣"}},
      {"JP", {"JP", "JPN", "JAPAN", "TOKYO", "OSAKA", "日本"}},
      {"SG", {"SG", "SGP", "SINGAPORE", "新加坡", "狮城", "獅城"}},
      {"US", {"US", "USA", "UNITED STATES", "AMERICA", "美国", "美國"}},
      {"KR", {"KR", "KOR", "KOREA", "SEOUL", "韩国", "韓國"}},
      {"GB", {"UK", "GB", "GBR", "UNITED KINGDOM", "LONDON", "英国", "英國"}},
      {"DE", {"DE", "DEU", "GERMANY", "德国", "德國"}},
      {"FR", {"FR", "FRA", "FRANCE", "法国", "法國"}},
      {"CA", {"CA", "CAN", "CANADA", "加拿大"}},
      {"AU", {"AU", "AUS", "AUSTRALIA", "澳大利亚", "澳洲"}},
      {"RU", {"RU", "RUS", "RUSSIA", "俄罗斯", "俄羅斯"}},
      {"IN", {"IN", "IND", "INDIA", "印度"}},
      {"NL", {"NL", "NLD", "NETHERLANDS", "荷兰", "荷蘭"}},
  };
  return rows;
}

// A token matches by containment when it holds an ideograph or a space, else as a whole word.
struct Matcher {
  QString flag;
  std::vector<QString> contained;
  std::vector<QRegularExpression> words;
};

// Ideographs are written without spaces between words, so a whole-word test would miss them inside
// a longer name; tokens with a space are long enough to be searched for as they are.
bool holdsIdeographOrSpace(const QString& token) {
  for (char32_t c : token.toUcs4())
    if (c == U' ' || (c >= 0x3400 && c <= 0x9FFF)) return true;
  return false;
}

// A flag emoji is a pair of regional indicator symbols, one per letter, starting at U+1F1E6 for A.
// "JP" gives U+1F1EF and U+1F1F5.
QString flagOf(const char* letters) {
  char32_t cps[2] = {char32_t(0x1F1E6 + (letters[0] - 'A')), char32_t(0x1F1E6 + (letters[1] - 'A'))};
  return QString::fromUcs4(cps, 2);
}

// Built once, on first use, so the expressions are not assembled anew for each name.
const std::vector<Matcher>& matchers() {
  static const std::vector<Matcher> all = [] {
    std::vector<Matcher> out;
    for (const auto& row : flagRows()) {
      Matcher m;
      m.flag = flagOf(row.letters);
      for (const char* t : row.tokens) {
        const QString token = QString::fromUtf8(t);
        if (holdsIdeographOrSpace(token)) {
          m.contained.push_back(token);
        } else {
          // Letters and digits on either side block a match, anything else allows it: "US-01" and
          // "US_1" match US, while "RUS" and "US01" do not. A plain `\b` would miss "US_1", as it
          // treats the underscore as part of the word.
          m.words.emplace_back(QStringLiteral("(^|[^A-Z0-9])") + QRegularExpression::escape(token) +
                               QStringLiteral("([^A-Z0-9]|$)"));
        }
      }
      out.push_back(std::move(m));
    }
    return out;
  }();
  return all;
}

// Two regional indicators in a row make a flag; any other character between them resets the run.
// It walks code points because each indicator takes two UTF-16 units.
bool holdsFlag(const QString& name) {
  int run = 0;
  for (char32_t c : name.toUcs4()) {
    run = (c >= 0x1F1E6 && c <= 0x1F1FF) ? run + 1 : 0;
    if (run == 2) return true;
  }
  return false;
}

// Sort rank for latency: measured delays first, then 0, then unmeasured nodes, and negative delays
// last.
int latencyClass(const std::optional<std::int64_t>& d) {
  if (!d) return 2;
  if (*d > 0) return 0;
  if (*d == 0) return 1;
  return 3;
}

QString squeezed(const QString& s) {
  QString out;
  for (QChar c : s)
    if (!c.isSpace()) out.append(c);
  return out.toLower();
}

}  // namespace

std::int64_t displayDelay(std::int64_t delay) {
  // Zero and negative values are marks, not times, and pass through unchanged. Positive ones are
  // halved and rounded up: 181 gives 90 + 1 = 91, and 1 gives 1, so a measured delay never turns
  // into 0.
  if (delay <= 0) return delay;
  // Rounded up without delay + 1, which overflows for the largest value a reply may carry.
  return std::max<std::int64_t>(1, delay / 2 + delay % 2);
}

QString computeRegionFlag(const QString& name) {
  // A name that brings its own flag gets none, or the row would show two.
  if (holdsFlag(name)) return {};
  const QString upper = name.toUpper();
  for (const auto& m : matchers()) {
    // Tokens keep their table order within a row; any match of the row gives its flag.
    for (const auto& t : m.contained)
      if (upper.contains(t)) return m.flag;
    for (const auto& w : m.words)
      if (w.match(upper).hasMatch()) return m.flag;
  }
  return {};
}

// Names without a flag are remembered too, as an empty string, which spares them the full table
// search next time.
QString regionFlagOf(const QString& name) {
  static std::mutex lock;
  static QHash<QString, QString> memo;
  constexpr qsizetype kMemoLimit = 8192;  // node names are few; a flood of new names only restarts the memo
  // Held during the computation as well, since the hash is shared by all callers. The result is
  // returned by value because a later `clear()` would destroy the stored entry.
  std::lock_guard guard(lock);
  if (auto it = memo.constFind(name); it != memo.constEnd()) return *it;
  if (memo.size() >= kMemoLimit) memo.clear();
  return *memo.insert(name, computeRegionFlag(name));
}

QString appendChainProxyName(bool applies, const QString& chainName, const QString& nodeText) {
  // An empty text stays empty, so no arrow is left standing alone.
  if (nodeText.isEmpty() || !applies) return nodeText;
  return nodeText + QStringLiteral(" → ") + chainName;
}

std::vector<models::Proxy> filterAndSortNodes(const std::vector<models::Proxy>& nodes, const DelayLookup& delays,
                                              bool hideUnavailable, const QString& search, NodeSortMode mode) {
  const QString q = search.trimmed().toLower();
  struct Row {
    // Points into `nodes`, which stays untouched during the call, so sorting moves light rows and
    // proxies are copied only at the end.
    const models::Proxy* node;
    QString lower;
    std::optional<std::int64_t> delay;
  };
  std::vector<Row> rows;
  rows.reserve(nodes.size());
  // Following each node through its groups costs time, so delays are fetched only when the filter
  // or the sort needs them.
  const bool needDelay = hideUnavailable || mode == NodeSortMode::latency;
  for (const auto& n : nodes) {
    Row r{&n, QString::fromStdString(n.name).toLower(), std::nullopt};
    if (!q.isEmpty() && !r.lower.contains(q)) continue;
    if (needDelay && delays) r.delay = delays(n.name);
    // Only a negative delay hides a node; untested nodes and those at 0 remain in the list.
    if (hideUnavailable && r.delay && *r.delay < 0) continue;
    rows.push_back(std::move(r));
  }
  if (mode == NodeSortMode::name) {
    // Stable, so equal names keep the group's order. The comparison goes character by character,
    // which puts "node 10" before "node 2".
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.lower < b.lower; });
  } else if (mode == NodeSortMode::latency) {
    // Delays of 120, none, 0, -1 and 45 come out as 45, 120, 0, none, -1. Only positive delays are
    // compared by value; within the other ranks the nodes keep the group's order.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      const int ca = latencyClass(a.delay), cb = latencyClass(b.delay);
      if (ca != cb) return ca < cb;
      return ca == 0 && *a.delay < *b.delay;
    });
  }
  std::vector<models::Proxy> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(*r.node);
  return out;
}

QString groupTypeDescription(const models::Group& group, bool isFirst) {
  using l10n::messageFor;
  const QString title = messageFor(QStringLiteral("Node selection"), QStringLiteral("nodeSelection"));
  // Being first, or bearing the localized "Node selection" title, outranks the group's type. Case
  // and spacing are ignored, so "NODE selection" matches "Node selection".
  if (isFirst || squeezed(QString::fromStdString(group.name)) == squeezed(title))
    return messageFor(QStringLiteral("Default exit. Quick Connect uses the node selected here."),
                      QStringLiteral("defaultExitGroupDescription"));
  switch (group.type) {
    case models::GroupType::Selector:
      return messageFor(QStringLiteral("Manually select the node used by this policy group"),
                        QStringLiteral("selectorGroupDescription"));
    case models::GroupType::URLTest:
      return messageFor(QStringLiteral("Automatically use the available node with the lowest latency"),
                        QStringLiteral("urlTestGroupDescription"));
    case models::GroupType::Fallback:
      return messageFor(QStringLiteral("Use the first available node in order"),
                        QStringLiteral("fallbackGroupDescription"));
    case models::GroupType::LoadBalance:
      return messageFor(QStringLiteral("Distribute connections among available nodes in this group"),
                        QStringLiteral("loadBalanceGroupDescription"));
    case models::GroupType::Relay:
      return messageFor(QStringLiteral("Traffic passes through the nodes in this group in order"),
                        QStringLiteral("relayGroupDescription"));
  }
  // Reached only by a value outside the listed types. The switch has no default label, so a
  // compiler with switch warnings on can point out a newly added type.
  return {};
}

}  // namespace tarvolen::screens::dashboard
