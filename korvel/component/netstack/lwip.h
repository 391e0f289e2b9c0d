// The process's one lwIP instance: its tcpip thread is started once, and every caller into the library holds the
// core lock. The TUN stack and the user-space stack devices share it, each with netifs of its own.
#pragma once

namespace korvel::netstack {

// Starts the instance on first use; later calls do nothing.
void StartLwip();

// Held around every call into the library from outside its callbacks; never across a suspension.
class CoreLock {
 public:
  CoreLock();
  ~CoreLock();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

}  // namespace korvel::netstack
