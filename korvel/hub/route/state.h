// The route package's process-wide state: the dashboard directory and the peers the local servers admit.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace korvel::hub::route {

std::string uiPath();
// This process's user, root, or one given to AllowPeerUID.
bool peerAllowed(uid_t uid);
// "localhost" in any case, or a loopback address.
bool isLoopbackHost(std::string_view host);

}  // namespace korvel::hub::route
