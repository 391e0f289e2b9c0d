// Removes URLs, IP addresses and host names from a diagnostic text before it is printed or kept.
#pragma once

#include <QString>

namespace tarvolen::state {

// The redacted form of `text`. Runs in time linear in the text's length; a redacted text comes back unchanged.
QString redactLogText(const QString& text);

}  // namespace tarvolen::state
