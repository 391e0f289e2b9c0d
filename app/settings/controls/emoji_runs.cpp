/*
 * Finds emoji in UTF-16 text with a trie and marks them up for drawing in the emoji family. The
 * trie is filled from ICU's data at the first use of instance() and only read after that.
 * splitEmojiRuns walks a text with matchAt, and emojiRichText wraps the emoji runs it returns in
 * spans. Those spans name kEmojiFamily, which registerEmojiFont maps to the installed font.
 */
#include "app/settings/controls/emoji_runs.h"

#include <algorithm>

#include <QFont>
#include <QFontDatabase>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/usetiter.h>

namespace tarvolen::settings {
namespace {

// U+FE0F asks for the emoji form of the character before it; U+20E3 encloses that character in a
// key.
constexpr char16_t kVariationSelector = 0xFE0F;
constexpr char16_t kKeycap = 0x20E3;

std::u16string unitsOf(const icu::UnicodeString& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.getBuffer()), static_cast<std::size_t>(s.length()));
}

// Appending to a UnicodeString splits a code point above U+FFFF into its surrogate pair.
std::u16string unitsOf(UChar32 c) {
  icu::UnicodeString s;
  s.append(c);
  return unitsOf(s);
}

std::u16string withoutSelectors(std::u16string s) {
  std::erase(s, kVariationSelector);
  return s;
}

}  // namespace

EmojiMatcher::EmojiMatcher() {
  // Node 0 is the root, where both add and matchAt start.
  nodes_.emplace_back();
  UErrorCode status = U_ZERO_ERROR;
  // Every recommended sequence: keycaps, flags, tag flags, modifier and ZWJ sequences, and single emoji.
  icu::UnicodeSet rgi(icu::UnicodeString(u"[:RGI_Emoji:]"), status);
  // If ICU cannot build the set, the loops below still add single emoji and keycaps; flags and
  // joined sequences are then not matched as a whole.
  if (U_SUCCESS(status)) {
    for (icu::UnicodeSetIterator it(rgi); it.next();) {
      const std::u16string s = it.isString() ? unitsOf(it.getString()) : unitsOf(it.getCodepoint());
      add(s);
      // Names often drop the variation selector inside a sequence (a heart on fire, a keycap).
      if (s.find(kVariationSelector) != std::u16string::npos) add(withoutSelectors(s));
    }
  }
  // Symbols that are emoji only with the selector still count as emoji without it; the digits and signs of the
  // keycaps (below U+00A9) do not.
  for (UChar32 c = 0xA9; c <= 0x1FAFF; ++c) {
    if (!u_hasBinaryProperty(c, UCHAR_EMOJI)) continue;
    const std::u16string s = unitsOf(c);
    // Many of these are in the trie already; adding a sequence twice changes nothing.
    add(s);
    add(s + kVariationSelector);
  }
  for (char16_t c : std::u16string(u"#*0123456789")) {
    add({c, kKeycap});
    add({c, kVariationSelector, kKeycap});
  }
}

void EmojiMatcher::add(const std::u16string& units) {
  if (units.empty()) return;
  std::uint32_t node = 0;
  for (char16_t u : units) {
    auto& next = nodes_[node].next;
    auto it = std::lower_bound(next.begin(), next.end(), u, [](const auto& e, char16_t v) { return e.first < v; });
    if (it != next.end() && it->first == u) {
      node = it->second;
      continue;
    }
    const auto child = static_cast<std::uint32_t>(nodes_.size());
    // The insert has to come before emplace_back, which may move the nodes and leave `next` and
    // `it` dangling. `child` is the index the new node is about to get.
    next.insert(it, {u, child});
    nodes_.emplace_back();
    node = child;
  }
  // Counts a sequence only the first time it is added.
  if (!nodes_[node].terminal) ++sequences_;
  nodes_[node].terminal = true;
}

const EmojiMatcher& EmojiMatcher::instance() {
  static const EmojiMatcher matcher;
  return matcher;
}

// Remembers the last terminal node passed and reads on for a longer match. For U+2764 U+FE0F
// U+200D with no further match, the result is 2, as the dangling joiner completes nothing.
qsizetype EmojiMatcher::matchAt(QStringView text, qsizetype at) const {
  std::uint32_t node = 0;
  qsizetype best = 0;
  for (qsizetype i = at; i < text.size(); ++i) {
    const char16_t u = text[i].unicode();
    const auto& next = nodes_[node].next;
    auto it = std::lower_bound(next.begin(), next.end(), u, [](const auto& e, char16_t v) { return e.first < v; });
    if (it == next.end() || it->first != u) break;
    node = it->second;
    if (nodes_[node].terminal) best = i + 1 - at;
  }
  return best;
}

// plainStart marks where the pending plain text begins. An "a", a two-unit emoji and a "b" give
// {0, 1, false}, {1, 2, true}, {3, 1, false}.
std::vector<EmojiRun> splitEmojiRuns(QStringView text) {
  const EmojiMatcher& matcher = EmojiMatcher::instance();
  std::vector<EmojiRun> runs;
  qsizetype plainStart = 0;
  qsizetype i = 0;
  while (i < text.size()) {
    const qsizetype n = matcher.matchAt(text, i);
    if (n == 0) {
      // Step over a whole pair so that a match never starts on its low half.
      i += (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ? 2 : 1;
      continue;
    }
    if (i > plainStart) runs.push_back({plainStart, i - plainStart, false});
    runs.push_back({i, n, true});
    i += n;
    plainStart = i;
  }
  if (text.size() > plainStart) runs.push_back({plainStart, text.size() - plainStart, false});
  return runs;
}

QString emojiRichText(QStringView text) {
  QString out;
  out.reserve(text.size() + 16);
  for (const EmojiRun& run : splitEmojiRuns(text)) {
    // Escaped run by run after the split, because escaping first would shift the offsets.
    const QString escaped = text.sliced(run.start, run.length).toString().toHtmlEscaped();
    if (run.emoji) {
      // arg() runs before the text is appended, so a "%1" in the text is left alone.
      out += QStringLiteral("<span style=\"font-family:'%1'\">").arg(QLatin1String(kEmojiFamily));
      out += escaped;
      out += QStringLiteral("</span>");
    } else {
      out += escaped;
    }
  }
  return out;
}

bool registerEmojiFont() {
  // Runs once per process and keeps its result, so a font installed after a failure is not picked
  // up until a restart.
  static const bool registered = [] {
    const int id = QFontDatabase::addApplicationFont(
        QStringLiteral("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"));
    if (id < 0) return false;
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) return false;
    // The file's own family name may differ from kEmojiFamily, so the substitution leads from one
    // to the other.
    QFont::insertSubstitution(QLatin1String(kEmojiFamily), families.first());
    return true;
  }();
  return registered;
}

}  // namespace tarvolen::settings
