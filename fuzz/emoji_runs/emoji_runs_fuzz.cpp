// Any UTF-16 through the emoji splitter: the runs join back to the input, alternate in kind where plain, and no
// run starts or ends inside a surrogate pair; the rich text escapes every markup character.
#include <cstdint>

#include "app/settings/controls/emoji_runs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvolen::settings;
  QString text;
  for (std::size_t i = 0; i + 1 < size; i += 2) text.append(QChar(static_cast<char16_t>(data[i] | data[i + 1] << 8)));
  qsizetype at = 0;
  bool lastPlain = false;
  for (const EmojiRun& run : splitEmojiRuns(text)) {
    if (run.start != at || run.length <= 0) __builtin_trap();
    if (!run.emoji && lastPlain) __builtin_trap();
    lastPlain = !run.emoji;
    const qsizetype end = run.start + run.length;
    if (end < text.size() && text[end].isLowSurrogate() && text[end - 1].isHighSurrogate()) __builtin_trap();
    at = end;
  }
  if (at != text.size()) __builtin_trap();
  const QString rich = emojiRichText(text);
  if (rich.count(QLatin1Char('<')) != 2 * rich.count(QStringLiteral("<span "))) __builtin_trap();
  return 0;
}
