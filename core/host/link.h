// The core's end of the application's pipe: the one link, the only way frames leave, and the read loop that
// hands every request to the dispatcher.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "korvel/log/log.h"
#include "platform/ipc/pipe_client.h"

namespace tarvolen::core {

// The user whose application may drive this core: the helper's TARVOLEN_CORE_PEER_UID, else pkexec's
// PKEXEC_UID, else this process's real user. Afterwards the environment holds that answer alone, as
// TARVOLEN_CORE_PEER_UID, for a core that restarts itself. None when the variable holds no uid: the core then
// serves nobody.
std::optional<uid_t> takeExpectedPeer();

// Dials the pipe, checks that its server is `expectedPeer`'s, serves it until it ends, runs the end-of-link steps
// and closes it. 0 when the link ended; 2 when the pipe could not be opened; 3 when its server is another
// user's (the error is on standard error, and no frame is read).
int startServer(const std::string& pipeName, std::optional<uid_t> expectedPeer);

// The user at the other end of the pipe; none before the link is up.
std::optional<uid_t> pipePeer();

// Queues one frame on the link. Without a link: "send conn nil"; a failed or refused write: "server write
// error: %v". Never waits, never reports.
void send(std::string_view payload);

// Events wait behind replies under a bound of their own: frames queued and not yet written, at most 1024 (about
// ten seconds of a busy desktop's connections and a whole delay batch, on top of what the socket itself holds)
// and at most 4 MiB of them (so a flood of long log lines or trackers holds no more memory than that).
inline constexpr ipc::FrameBound kEventBound{1024, std::size_t(4) << 20};

// Queues one event frame; never waits. Beyond the bound the event is dropped and counted, and the drops are
// reported in one warning a second at most ("%d events dropped: the application is not reading"). Without a
// link: "send conn nil".
void sendEvent(std::string_view payload);
// Counts events lost on their way to the link (also those a slow log pump lost) for the next warning.
void noteDroppedEvents(std::uint64_t n);
// Events dropped since start.
std::uint64_t droppedEvents();

// Publishes the link (once, before the read loop; none takes it away again, for tests).
void setLink(std::shared_ptr<ipc::PipeClient> link);

// The core host's error log (hosts masked).
template <class... A>
void logError(std::string_view format, const A&... args) {
  korvel::log::Errorln(format, args...);
}

}  // namespace tarvolen::core
