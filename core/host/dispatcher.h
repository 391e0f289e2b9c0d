// The action dispatcher: one row per method of the pipe, each run in the request's own task under a fault guard.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/host/records.h"
#include "korvel/common/base/runtime.h"

namespace tarvolen::core {

// A fault the core raises itself: it keeps the stack where it was raised, which the guard logs. Other
// exceptions reach the guard without one, and it logs none for them (its own stack would mislead).
class Fault : public std::runtime_error {
 public:
  explicit Fault(const std::string& what);
  // The raising stack, one frame a line, at most 4096 bytes.
  const std::string& trace() const { return trace_; }
  int depth() const { return depth_; }

 private:
  std::string trace_;
  int depth_ = 0;
};

// Runs the method's handler; an unknown method gets no reply. A fault in the handler (a thrown exception, data
// of the wrong JSON type) is logged and answered with -1 "internal panic: <description>".
korvel::runtime::Task<void> handleAction(Action action, ActionResult reply);

// The replies of a request, each from a copy of its template.
void success(const ActionResult& reply, json::value data);
void error(const ActionResult& reply, json::value data);
void sendResult(const ActionResult& reply, json::value data, std::int64_t code);
// Text replies.
void success(const ActionResult& reply, std::string_view text);
void error(const ActionResult& reply, std::string_view text);

// Every method the dispatcher knows, in table order.
std::vector<std::string> methodNames();
// Methods whose rows answer -1 "not supported yet: <method>" in this build.
std::vector<std::string> unsupportedMethods();

}  // namespace tarvolen::core
