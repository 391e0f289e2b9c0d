// Panel HTML flattened to plain text: comments, styles and scripts gone, line-break and block-closing tags as
// line breaks, list items as bullets, the remaining tags removed, entities decoded, blank lines dropped.
#pragma once

#include <QString>

namespace tarvolen::account {

QString htmlToPlainText(const QString& text);

}  // namespace tarvolen::account
