// JSON decoding of the core's messages, long texts on a worker thread so the UI loop never stalls on them.
#pragma once

#include <cstddef>
#include <string>

#include <QCoro/QCoroTask>

#include "app/core_link/transport_message.h"

namespace tarvolen::corelink {

// Texts of this many characters or more are decoded on a worker thread.
inline constexpr std::size_t kBackgroundDecodeChars = 51200;

// parseJsonText, on a worker thread when `chars` (the text's length in characters) is kBackgroundDecodeChars or
// more. `onWorker` tells tests which way it went.
QCoro::Task<json::value> decodeJsonMaybeInBackground(std::string text, std::size_t chars, bool* onWorker = nullptr);

}  // namespace tarvolen::corelink
