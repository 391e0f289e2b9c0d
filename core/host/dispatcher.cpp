/*
 * Routes each action from the pipe to its handler through the table kRows and sends the answers
 * back. handleAction looks up the row by method name, checks the JSON type of the data, awaits the
 * handler and turns an exception into an error reply. Handlers either reply themselves or pass the
 * ActionResult on to code that replies later. Many of them hold the coreLock() guard until they
 * return, which makes them run one at a time. Replies made here all leave through sendResult, with
 * code 0 for success and -1 for an error.
 */
#include "core/host/dispatcher.h"

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/host/core_lock.h"
#include "core/host/delay.h"
#include "core/host/events.h"
#include "core/host/housekeeping.h"
#include "core/host/link.h"
#include "core/host/listeners.h"
#include "core/host/proxies.h"
#include "core/host/setup.h"
#include "core/host/state.h"
#include "core/host/subscription.h"
#include "core/host/traffic.h"
#include "platform/ipc/protocol/core_actions.h"

namespace tarvolen::core {

namespace {

using ipc::CoreAction;
using korvel::runtime::Task;

// What a row takes as data; a value of another JSON type is a fault.
enum class Data { any, text, boolean };

using Handler = Task<void> (*)(const Action&, const ActionResult&);

// The handler is a plain function pointer, which lets the whole table be built and checked at
// compile time.
struct Row {
  CoreAction action;
  Data data;
  Handler handler;  // none: the row answers "not supported yet"
};

// get_string() requires the value to be a string: either the row says Data::text, or the handler
// tests is_string() first. The view points into the action, which handleAction keeps alive while
// it awaits the handler.
std::string_view text(const Action& a) { return a.data.get_string(); }

// The guard lives to the end of the coroutine, so the reply is sent while the lock is still held.
// The other handlers that keep a guard locally work the same way.
Task<void> initVexlo(const Action& a, const ActionResult& r) {
  auto guard = co_await coreLock().Lock();
  success(r, handleInitVexlo(text(a)));
}

Task<void> getIsInit(const Action&, const ActionResult& r) {
  success(r, isInitialised());
  co_return;
}

Task<void> shutdown(const Action&, const ActionResult& r) {
  success(r, handleShutdown());
  co_return;
}

Task<void> resetConnections(const Action&, const ActionResult& r) {
  auto guard = co_await coreLock().Lock();
  success(r, handleResetConnections());
}

// The file's text arrives as a Result: a value becomes a success reply, and a failure an error
// reply with its text.
Task<void> getConfig(const Action& a, const ActionResult& r) {
  auto raw = co_await handleGetConfig(std::string(text(a)));
  if (raw) success(r, std::move(*raw));
  else error(r, raw.error().Text());
}

Task<void> validateConfig(const Action& a, const ActionResult& r) {
  success(r, co_await handleValidateConfig(std::string(text(a))));
}

// The lock stays held across the inner co_await, so other handlers that need it wait until the
// whole setup has finished.
Task<void> setupConfig(const Action& a, const ActionResult& r) {
  auto guard = co_await coreLock().Lock();
  auto answer = co_await handleSetupConfig(std::string(text(a)));
  success(r, answer);
}

Task<void> updateConfig(const Action& a, const ActionResult& r) {
  auto guard = co_await coreLock().Lock();
  success(r, handleUpdateConfig(text(a)));
}

// Its row accepts any data, so is_bool() has to come before get_bool(); a missing value, a text
// and false all take the boolean form.
Task<void> startListener(const Action& a, const ActionResult& r) {
  auto guard = co_await coreLock().Lock();
  // The detailed text for true, the boolean form for anything else.
  if (a.data.is_bool() && a.data.get_bool()) success(r, handleStartListenerDetailed());
  else success(r, handleStartListener());
}

Task<void> stopListener(const Action&, const ActionResult& r) {
  auto guard = co_await coreLock().Lock();
  success(r, handleStopListener());
}

Task<void> getTunStatus(const Action&, const ActionResult& r) {
  auto guard = co_await coreLock().Lock();
  success(r, handleGetTunStatus());
}

Task<void> getProxies(const Action&, const ActionResult& r) {
  auto guard = co_await coreLock().Lock();
  success(r, handleGetProxies());
}

Task<void> changeProxy(const Action& a, const ActionResult& r) {
  // The worker takes the lock with it and releases it once it has answered.
  auto guard = co_await selectionLock().Lock();
  // The move leaves this guard empty, so the end of the coroutine does not release the lock while
  // the change is still running.
  handleChangeProxy(std::string(text(a)), std::move(guard), r);
}

Task<void> getExternalProviders(const Action&, const ActionResult& r) {
  auto guard = co_await coreLock().Lock();
  success(r, handleGetExternalProviders());
}

Task<void> getExternalProvider(const Action& a, const ActionResult& r) {
  auto guard = co_await coreLock().Lock();
  success(r, handleGetExternalProvider(text(a)));
}

// Sends nothing itself: r goes along with the request, and the reply is left to the called
// function.
Task<void> updateExternalProvider(const Action& a, const ActionResult& r) {
  handleUpdateExternalProvider(std::string(text(a)), r);
  co_return;
}

Task<void> sideLoadExternalProvider(const Action& a, const ActionResult& r) {
  handleSideLoadExternalProvider(text(a), r);
  co_return;
}

// Takes the reply by value because the spawned task can outlive getMemory, whose own parameter is
// only a reference.
Task<void> replyMemory(ActionResult r) {
  success(r, handleGetMemory());
  co_return;
}

Task<void> getMemory(const Action&, const ActionResult& r) {
  // Replies from a worker task, as its row says.
  korvel::runtime::Spawn(replyMemory(r));
  co_return;
}

Task<void> forceGc(const Action&, const ActionResult& r) {
  success(r, handleForceGC());
  co_return;
}

Task<void> getCountryCode(const Action& a, const ActionResult& r) {
  handleGetCountryCode(std::string(text(a)), r);
  co_return;
}

// Once the call returns, the reply is an empty text with code 0; it carries no result of the
// update.
Task<void> updateGeoData(const Action& a, const ActionResult& r) {
  handleUpdateGeoData(text(a));
  success(r, std::string_view());
  co_return;
}

Task<void> deleteFile(const Action& a, const ActionResult& r) {
  handleDelFile(std::string(text(a)), r);
  co_return;
}

// Its row takes any data, so a value that is not a string gets this specific error rather than the
// logged "internal panic" that checkData would lead to.
Task<void> fetchSubscription(const Action& a, const ActionResult& r) {
  if (!a.data.is_string()) {
    error(r, kInvalidSubscriptionRequest);
    co_return;
  }
  auto result = co_await handleFetchSubscription(std::string(text(a)));
  if (result) success(r, std::move(*result));
  else error(r, result.error().Text());
}

// The lambda copies r, since the batch can call it after this coroutine and its references are
// gone.
Task<void> asyncTestDelay(const Action& a, const ActionResult& r) {
  // The delay batch replies; this task does not wait for it.
  handleAsyncTestDelay(std::string(text(a)), [r](std::string answer) { success(r, answer); });
  co_return;
}

// get_bool() relies on the row's Data::boolean, which makes checkData reject other types before
// the handler runs; the next two handlers depend on it as well.
Task<void> getTraffic(const Action& a, const ActionResult& r) {
  success(r, handleGetTraffic(a.data.get_bool()));
  co_return;
}

Task<void> getTotalTraffic(const Action& a, const ActionResult& r) {
  success(r, handleGetTotalTraffic(a.data.get_bool()));
  co_return;
}

Task<void> getTrafficSnapshot(const Action& a, const ActionResult& r) {
  success(r, handleGetTrafficSnapshot(a.data.get_bool()));
  co_return;
}

Task<void> resetTraffic(const Action&, const ActionResult& r) {
  success(r, handleResetTraffic());
  co_return;
}

Task<void> getConnections(const Action&, const ActionResult& r) {
  auto guard = co_await coreLock().Lock();
  success(r, handleGetConnections());
}

Task<void> closeConnection(const Action& a, const ActionResult& r) {
  auto guard = co_await coreLock().Lock();
  success(r, handleCloseConnection(text(a)));
}

Task<void> closeConnections(const Action&, const ActionResult& r) {
  auto guard = co_await coreLock().Lock();
  success(r, handleCloseConnections());
}

Task<void> startLog(const Action&, const ActionResult& r) {
  success(r, handleStartLog());
  co_return;
}

Task<void> stopLog(const Action&, const ActionResult& r) {
  success(r, handleStopLog());
  co_return;
}

// Replies before it throws, so one request gets two answers: true with code 0, then "internal
// panic: handle invoke crash" with code -1 from handleAction.
Task<void> crash(const Action&, const ActionResult& r) {
  success(r, true);
  throw Fault("handle invoke crash");
  // Never reached, but its presence makes the function a coroutine, so the throw happens inside
  // the task.
  co_return;
}

// One row per method of the pipe's list. Rows without a handler belong to work not built yet.
constexpr std::array<Row, ipc::kCoreActionCount> kRows{{
    {CoreAction::initVexlo, Data::text, initVexlo},
    {CoreAction::getIsInit, Data::any, getIsInit},
    {CoreAction::getConfig, Data::text, getConfig},
    {CoreAction::validateConfig, Data::text, validateConfig},
    {CoreAction::setupConfig, Data::text, setupConfig},
    {CoreAction::updateConfig, Data::text, updateConfig},
    {CoreAction::startListener, Data::any, startListener},
    {CoreAction::stopListener, Data::any, stopListener},
    {CoreAction::getTunStatus, Data::any, getTunStatus},
    {CoreAction::getProxies, Data::any, getProxies},
    {CoreAction::changeProxy, Data::text, changeProxy},
    {CoreAction::getExternalProviders, Data::any, getExternalProviders},
    {CoreAction::getExternalProvider, Data::text, getExternalProvider},
    {CoreAction::updateExternalProvider, Data::text, updateExternalProvider},
    {CoreAction::sideLoadExternalProvider, Data::text, sideLoadExternalProvider},
    {CoreAction::asyncTestDelay, Data::text, asyncTestDelay},
    {CoreAction::getTraffic, Data::boolean, getTraffic},
    {CoreAction::getTotalTraffic, Data::boolean, getTotalTraffic},
    {CoreAction::getTrafficSnapshot, Data::boolean, getTrafficSnapshot},
    {CoreAction::resetTraffic, Data::any, resetTraffic},
    {CoreAction::getConnections, Data::any, getConnections},
    {CoreAction::closeConnection, Data::text, closeConnection},
    {CoreAction::closeConnections, Data::any, closeConnections},
    {CoreAction::resetConnections, Data::any, resetConnections},
    {CoreAction::getMemory, Data::any, getMemory},
    {CoreAction::forceGc, Data::any, forceGc},
    {CoreAction::getCountryCode, Data::text, getCountryCode},
    {CoreAction::updateGeoData, Data::text, updateGeoData},
    {CoreAction::deleteFile, Data::text, deleteFile},
    {CoreAction::shutdown, Data::any, shutdown},
    {CoreAction::startLog, Data::any, startLog},
    {CoreAction::stopLog, Data::any, stopLog},
    {CoreAction::fetchSubscription, Data::any, fetchSubscription},
    {CoreAction::crash, Data::any, crash},
}};

// A missing row leaves a default one at the end, and a row out of place sits at another method's index.
constexpr bool rowsFollowTheList() {
  // Row i must hold the action whose value is i. A default row has action 0, which matches only at
  // index 0, so one left at the end fails the check; a surplus row does not fit the array and does
  // not compile.
  for (std::size_t i = 0; i < kRows.size(); ++i)
    if (kRows[i].action != static_cast<CoreAction>(i)) return false;
  return true;
}
static_assert(rowsFollowTheList(), "one row per core action, in the list's order");

// Compares the names row by row and returns null for an unknown method.
const Row* findRow(std::string_view method) {
  for (const auto& row : kRows)
    if (ipc::coreActionName(row.action) == method) return &row;
  return nullptr;
}

// Runs inside handleAction's try block, so a mismatch becomes an error reply and the handler is
// never entered. Rows marked Data::any pass every value, null included.
void checkData(const Row& row, const json::value& data) {
  if (row.data == Data::text && !data.is_string())
    throw Fault("interface conversion: data is " + std::string(jsonKind(data)) + ", not string");
  if (row.data == Data::boolean && !data.is_bool())
    throw Fault("interface conversion: data is " + std::string(jsonKind(data)) + ", not bool");
}

}  // namespace

// Records the stack while the exception is being built, because by the time handleAction catches
// it the frames that threw are gone.
Fault::Fault(const std::string& what) : std::runtime_error(what) {
  void* frames[64];
  depth_ = backtrace(frames, 64);
  // backtrace_symbols returns one allocated block that holds both the pointers and the names, so a
  // single free releases it. On null the trace stays empty, and handleAction logs the fault
  // without one.
  if (char** names = backtrace_symbols(frames, depth_)) {
    for (int i = 1; i < depth_ && trace_.size() < 4096; ++i) trace_ += std::string(names[i]) + "\n";  // not this one
    std::free(names);
  }
  // The loop checks the size before it appends, so the last name can overshoot: 4090 characters
  // plus a line of 101 make 4191, cut here to 4096.
  if (trace_.size() > 4096) trace_.resize(4096);
}

// Fills in a copy, so the caller's ActionResult keeps its other fields unchanged and can serve for
// another reply.
void sendResult(const ActionResult& reply, json::value data, std::int64_t code) {
  ActionResult r = reply;
  r.data = std::move(data);
  r.code = code;
  send(encodeActionResult(r));
}

void success(const ActionResult& reply, json::value data) { sendResult(reply, std::move(data), 0); }

// Error data passes through redactCoreErrorData before it is sent; the text form below ends up
// here too.
void error(const ActionResult& reply, json::value data) { sendResult(reply, redactCoreErrorData(std::move(data)), -1); }

void success(const ActionResult& reply, std::string_view text) { success(reply, json::value(json::string(text))); }

void error(const ActionResult& reply, std::string_view text) { error(reply, json::value(json::string(text))); }

// Takes both parameters by value so that they live in the coroutine's frame; the handlers get
// references to them and may be suspended for long.
Task<void> handleAction(Action action, ActionResult reply) {
  const Row* row = findRow(action.method);
  // An unknown method ends here without any reply.
  if (!row) co_return;
  // The message and trace are copied out because the exception is gone once its catch block ends;
  // logging and replying then happen in one place for all three kinds. By that point the handler's
  // own guards have been released by unwinding.
  std::optional<std::string> fault;
  std::string trace;
  try {
    checkData(*row, action.data);
    if (row->handler) co_await row->handler(action, reply);
    else error(reply, "not supported yet: " + action.method);
  } catch (const Fault& e) {
    // Fault derives from std::runtime_error, so its clause must stand before the one for
    // std::exception, or the trace would be lost.
    fault = e.what();
    trace = e.trace();
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown fault";
  }
  if (!fault) co_return;
  if (trace.empty()) logError("panic in handleAction(%s): %v", action.method, *fault);
  else logError("panic in handleAction(%s): %v\n%s", action.method, *fault, trace);
  error(reply, "internal panic: " + *fault);
}

std::vector<std::string> methodNames() {
  std::vector<std::string> out;
  for (const auto& row : kRows) out.emplace_back(ipc::coreActionName(row.action));
  return out;
}

// Lists the rows whose handler is null, the ones handleAction answers with "not supported yet";
// with the table as it stands the list is empty.
std::vector<std::string> unsupportedMethods() {
  std::vector<std::string> out;
  for (const auto& row : kRows)
    if (!row.handler) out.emplace_back(ipc::coreActionName(row.action));
  return out;
}

}  // namespace tarvolen::core
