// Emoji in names drawn with the application's colour emoji font: a matcher over UTF-16 built once from ICU's
// emoji data (Unicode 15.0), the runs a text splits into, and the rich text that draws them. Outside names reach
// the rich text escaped: only the emoji spans carry markup of ours.
#pragma once

#include <cstdint>
#include <vector>

#include <QString>
#include <QStringView>

namespace tarvolen::settings {

// The family emoji runs are drawn in; registered over Debian's colour emoji font at start-up.
inline constexpr char kEmojiFamily[] = "Twemoji";

struct EmojiRun {
  qsizetype start = 0;
  qsizetype length = 0;
  bool emoji = false;
  friend bool operator==(const EmojiRun&, const EmojiRun&) = default;
};

// Longest match over every emoji sequence the data lists, with the emoji variation selector optional where a
// sequence carries it, plus keycaps without it. A match always ends on a code point boundary.
class EmojiMatcher {
 public:
  // The table built once for the process.
  static const EmojiMatcher& instance();

  // The length of the longest emoji sequence starting at `at`, 0 when none does.
  qsizetype matchAt(QStringView text, qsizetype at) const;
  std::size_t sequenceCount() const { return sequences_; }

 private:
  EmojiMatcher();
  void add(const std::u16string& units);

  struct Node {
    std::vector<std::pair<char16_t, std::uint32_t>> next;  // sorted by code unit
    bool terminal = false;
  };
  std::vector<Node> nodes_;
  std::size_t sequences_ = 0;
};

// The text between matches as plain runs and each match as an emoji run, in order; an empty text gives none.
std::vector<EmojiRun> splitEmojiRuns(QStringView text);

// The text as rich text: every character escaped, each emoji run in a span of the emoji family.
QString emojiRichText(QStringView text);

// Registers the colour emoji font under the emoji family; false when no such font is installed.
bool registerEmojiFont();

}  // namespace tarvolen::settings
