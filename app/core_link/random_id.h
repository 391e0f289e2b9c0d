// Request ids and pipe names.
#pragma once

#include <QString>

namespace tarvolen::corelink {

// Microseconds since the Unix epoch in decimal, then 8 random lowercase letters.
QString newRandomId();
// "\\.\pipe\tarvolenCore_" and 32 hex digits from the secure random source; the same for the whole run.
const QString& basePipeName();
// The base name, "_" and a new random id.
QString fallbackPipeName();

}  // namespace tarvolen::corelink
