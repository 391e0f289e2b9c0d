// The fake-IP and mapping enhancer as the facade sees it, the slot it is installed in, and the forwards through
// which the kernel asks it without knowing whether one is installed.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"
#include "korvel/common/base/runtime.h"

namespace korvel::resolver {

class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool FakeIPEnabled() const = 0;
  // The host behind a fake or mapped address, and whether there is one.
  virtual std::pair<std::string, bool> FindHostByIP(const IP& ip) const = 0;
  virtual Error FlushFakeIP() = 0;
  virtual void InsertHostByIP(const IP& ip, const std::string& host) = 0;
  virtual bool IsExistFakeIP(const IP& ip) const = 0;
  virtual bool IsFakeBroadcastIP(const IP& ip) const = 0;
  virtual bool IsFakeIP(const IP& ip) const = 0;
  virtual bool MappingEnabled() const = 0;
  virtual void StoreFakePoolState() = 0;
};
using EnhancerPtr = std::shared_ptr<Enhancer>;

// Absent at start and while DNS is disabled; replaced whole on every configuration apply.
EnhancerPtr ActiveEnhancer();
void SetActiveEnhancer(EnhancerPtr e);

// Each asks the installed enhancer; without one: an empty host and false, no error, false, nothing.
std::pair<std::string, bool> FindHostByIP(const IP& ip);
Error FlushFakeIP();
// FlushFakeIP for a task: it waits for the cache file's commit, so it runs on the blocking pool.
runtime::Task<Error> AwaitFlushFakeIP();
bool IsFakeBroadcastIP(const IP& ip);
bool IsFakeIP(const IP& ip);
bool MappingEnabled();
void StoreFakePoolState();

}  // namespace korvel::resolver
