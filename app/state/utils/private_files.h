// The application's home holds credentials and personal data (the database with subscription addresses, profiles,
// the secure store, logs): what the application and its core create there is for the user alone.
#pragma once

#include <QString>

namespace tarvolen::state {

// From here on, files this process and its children create are 0600 and folders 0700.
void makeNewFilesPrivate();
// An existing home made before that: every folder under `home` (and it) to 0700, every file to its owner's bits.
void tightenHome(const QString& home);

}  // namespace tarvolen::state
