// Where a pipe name lives on this system: a Unix socket in a directory only this user can enter.
#pragma once

#include <expected>

#include <QString>

namespace tarvolen::ipc {

// "$XDG_RUNTIME_DIR/tarvolen", or "<temporary directory>/tarvolen-<uid>" without a runtime directory.
QString socketDirectory();
// Creates the directory with mode 0700, or takes an existing one that is a real directory owned by this user and
// resets its mode to 0700; any other file there is refused. Gives the directory or the reason.
std::expected<QString, QString> ensureSocketDirectory();
// The socket of a pipe name: the directory, then the first 20 hex digits of the name's SHA-256 and ".sock" (a
// socket path must fit in 108 bytes, a pipe name need not).
QString socketPathForPipe(const QString& pipeName);

}  // namespace tarvolen::ipc
