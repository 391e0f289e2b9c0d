// Process-wide keep-alive settings for outgoing and accepted stream sockets.
#pragma once

#include <chrono>
#include <functional>

namespace korvel::keepalive {

using Duration = std::chrono::nanoseconds;

// 0 leaves the socket layer's default of 15 s.
void SetKeepAliveIdle(Duration d);
void SetKeepAliveInterval(Duration d);
// Every call also runs each registered change function, in a task of its own, with the new value.
void SetDisableKeepAlive(bool disable);
Duration KeepAliveIdle();
Duration KeepAliveInterval();
bool DisableKeepAlive();

void OnDisableKeepAliveChange(std::function<void(bool)> fn);

}  // namespace korvel::keepalive
