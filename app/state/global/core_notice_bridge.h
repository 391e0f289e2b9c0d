// Joins the core link's notices and error dialog to the application-wide state, whose signals the shell renders.
#pragma once

namespace tarvolen::state {

// Installs the bridge as the core link's notice sink; calling it again changes nothing.
void installCoreNoticeSink();

}  // namespace tarvolen::state
