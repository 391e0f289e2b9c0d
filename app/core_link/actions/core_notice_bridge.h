// Joins the core link's notices and error dialog to the application-wide state, whose signals the shell renders,
// and gives guarded runs the core link's way of describing and showing a failure.
#pragma once

namespace tarvolen::corelink {

// Installs the bridge as the core link's notice sink and the guarded runs' failure display; calling it again
// changes nothing.
void installCoreNoticeSink();

}  // namespace tarvolen::corelink
