// Any text through the HTML flattening: no line is empty, padded or holds a run of blanks; text without markup or
// entities keeps its words. The error text of any panel message keeps its code line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QString>
#include <QStringList>

#include "app/account/api/html_text.h"
#include "app/account/api/panel_error.h"

namespace ac = tarvolen::account;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const QString flat = ac::htmlToPlainText(input);
  for (const QString& line : flat.split(u'\n')) {
    if (flat.isEmpty()) break;
    if (line.isEmpty() || line != line.trimmed() || line.contains(QLatin1String("  ")) || line.contains(u'\t'))
      std::abort();
  }
  // Input without markup or entities comes through as its words.
  if (!input.contains(u'<') && !input.contains(u'&')) {
    if (input.simplified() != flat.simplified()) std::abort();
  }
  const QString text = ac::panelErrorText(ac::PanelApiError(input.toStdString(), 400));
  if (!text.startsWith(QLatin1String("Error code: HTTP_400\n"))) std::abort();
  return 0;
}
