// The core's end of the application's pipe: the one link, the only way frames leave, and the read loop that
// hands every request to the dispatcher.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "korvel/log/log.h"
#include "platform/ipc/pipe_client.h"

namespace tarvolen::core {

// Dials the pipe, serves it until it ends, runs the end-of-link steps and closes it. 0 when the link ended; 2
// when the pipe could not be opened (its error is on standard error).
int startServer(const std::string& pipeName);

// Queues one frame on the link. Without a link: "send conn nil"; a failed or refused write: "server write
// error: %v". Never waits, never reports.
void send(std::string_view payload);

// Publishes the link (once, before the read loop).
void setLink(std::shared_ptr<ipc::PipeClient> link);

// The core host's error log (hosts masked).
template <class... A>
void logError(std::string_view format, const A&... args) {
  korvel::log::Errorln(format, args...);
}

}  // namespace tarvolen::core
