// The action dispatcher: one row per method of the pipe, each run in the request's own task under a fault guard.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/host/records.h"
#include "korvel/common/base/runtime.h"

namespace tarvolen::core {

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
