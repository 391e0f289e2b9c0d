/*
 * Keeps the pipe endpoint to the core, sends requests over it and matches replies to them by id.
 * invokeAction waits for a connection, sendActionRequest enters a slot in pending_ and sends the
 * frame, and decodeAndRoute completes that slot or passes an event on. When the link ends, the
 * waiting slots are completed with an empty reply, so callers go on instead of hanging. Callbacks
 * and coroutines that can outlast the controller hold a weak pointer to alive_, which the
 * destructor expires first.
 */
#include "app/core_link/core_controller.h"

#include <stdexcept>

#include "app/core_link/core_event_handler.h"
#include "app/core_link/core_failure.h"
#include "app/core_link/core_log.h"
#include "app/core_link/helper_client.h"
#include "app/core_link/transport_decode.h"
#include "app/core_link/random_id.h"
#include "platform/ipc/frame_reader.h"
#include "platform/ipc/local_pipe_server.h"

namespace tarvolen::corelink {

using models::ActionMethod;
using models::LogLevel;

namespace {

QString methodName(ActionMethod m) { return QString::fromLatin1(models::valueName(m)); }

const char* shapeName(ReplyShape s) {
  switch (s) {
    case ReplyShape::boolean: return "a bool";
    case ReplyShape::text: return "a text";
    case ReplyShape::object: return "an object";
    case ReplyShape::any: break;
  }
  return "a value";
}

// The shape binds plain JSON values only. An ActionOutcome passes for any shape, so the receiver
// still has to test which kind it got.
bool fitsShape(const ReplyValue& value, ReplyShape shape) {
  const auto* v = std::get_if<json::value>(&value);
  if (!v || shape == ReplyShape::any) return true;
  switch (shape) {
    case ReplyShape::boolean: return v->is_bool();
    case ReplyShape::text: return v->is_string();
    case ReplyShape::object: return v->is_object();
    case ReplyShape::any: break;
  }
  return true;
}

std::string trimmed(std::string s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  // The tail goes first, so that `b` still points at the first character to keep: for " ab " the
  // tail cut leaves " ab" and the front cut "ab".
  s.erase(s.find_last_not_of(ws) + 1);
  s.erase(0, b);
  return s;
}

class StepTimeout : public std::runtime_error {
 public:
  // The text names 5 s while the waits use kEndpointStepLimit, so the two must be changed
  // together.
  StepTimeout() : std::runtime_error("timed out after 5 s") {}
};

}  // namespace

CoreController::CoreController(ipc::PipeTransport& transport, CoreEventHandler& events, state::Clock& clock,
                               QString pipeName)
    : transport_(transport), events_(events), clock_(clock) {
  endpoint_ = CoreIpcEndpoint::create(pipeName.isEmpty() ? basePipeName() : std::move(pipeName), transport_);
  endpointStart_ = state::Signal::make();
  auto start = startIpcServer();  // nobody waits now; core start and stop wait for endpointStart
}

CoreController::~CoreController() {
  // Expired first: the calls resumed below see the controller gone and touch nothing of it.
  alive_.reset();
  endpoint_->closeEndpointOnce();
  // The timers would otherwise fire later for requests that endLink is about to finish.
  for (auto& [id, p] : pending_) clock_.cancelTimer(p.cleanup);
  endLink();
}

void CoreController::endLink() {
  // The new signal is in place before the old one completes, so a call that begins while the
  // waiters resume hooks on to the new link and is not ended with the old one.
  auto ended = std::exchange(linkEnded_, state::Signal::make());
  failAllPending();
  ended->complete({});
}

CoreController& CoreController::instance() {
  static auto* controller = [] {
    auto* c = new CoreController(ipc::LocalPipeServer::instance(), CoreEventHandler::instance(), state::appClock());
    // The process' own ways of starting the core: the core beside the application, the helper service through
    // systemd, pkexec.
    static HelperClient helper;
    static service::SystemdServiceQuery services;
    static elevation::PkexecLauncher launcher;
    CoreLaunchSetup setup;
    setup.corePath = coreExecutablePath();
    setup.helper = &helper;
    setup.helperStatus = [] { return queryHelperStatusOffThread(services, helperExecutablePath()); };
    setup.launcher = &launcher;
    c->setLaunchSetup(std::move(setup));
    return c;
  }();
  return *controller;
}

QCoro::Task<void> CoreController::startIpcServer() {
  auto done = state::Signal::make();
  // Stored before the start runs, so whoever waits on endpointStart_ gets the result of this
  // start, its failure included.
  endpointStart_ = done;
  runStartIpcServer(done);
  co_await done->wait();
}

QCoro::Task<void> CoreController::runStartIpcServer(std::shared_ptr<state::Signal> done) {
  auto endpoint = endpoint_;  // later steps keep this endpoint even when it is replaced meanwhile
  std::weak_ptr<bool> alive = alive_;
  try {
    co_await endpoint->startEndpoint();
  } catch (...) {
    done->fail(std::current_exception());
    co_return;
  }
  if (alive.expired()) co_return;
  // The endpoint holds this handler, so a shared pointer in it would make the endpoint keep itself
  // alive.
  std::weak_ptr<CoreIpcEndpoint> weak = endpoint;
  endpoint->setOnDisconnect([this, alive, weak] {
    auto e = weak.lock();
    if (e && !alive.expired()) onDisconnect(e);
  });
  endpoint->listenIncoming([this, alive](const QByteArray& payload) {
    if (!alive.expired()) onIncoming(payload);
  });
  // Completed only after both handlers are set, so nobody who waits for the start can go on while
  // frames or a disconnect would go unheard.
  done->complete({});
}

void CoreController::onIncoming(const QByteArray& payload) {
  std::string error;
  // A frame that is not valid UTF-8 is logged and dropped by itself; its request, if it was a
  // reply, then ends by its time limit.
  if (!utf8Length(std::string_view(payload.constData(), static_cast<std::size_t>(payload.size())), &error)) {
    logCore(QStringLiteral("Transport data stream error: ") + QString::fromStdString(error), LogLevel::error);
    return;
  }
  handleTransportText(payload.toStdString());
}

void CoreController::onDisconnect(const std::shared_ptr<CoreIpcEndpoint>& endpoint) {
  if (endpoint != endpoint_) return;  // a replaced endpoint's late disconnect
  // Read and cleared in one step, so the flag excuses a single disconnect. Outside a core start,
  // the next unannounced one is reported as a crash.
  const bool wasExpected = std::exchange(expectingDisconnect, false);
  failAllPending();
  if (!stoppedSignal_->isCompleted()) stoppedSignal_->complete(true);
  if (!wasExpected && !startingCore)
    events_.add(models::CoreEvent{models::CoreEventType::crash, json::value("core done")});
}

QCoro::Task<void> CoreController::recreateEndpoint() {
  std::weak_ptr<bool> alive = alive_;
  if (helperMode && stopHelperCore) {
    try {
      co_await stopHelperCore();
    } catch (...) {
      // Its outcome does not decide anything: the endpoint is replaced either way.
    }
  }
  // Names the phase under way, and goes in front of the error text when a step fails.
  QString step = QStringLiteral("close-old-endpoint");
  std::exception_ptr failure;
  try {
    logCore(QStringLiteral("IPC fallback: close-old-endpoint"));
    // Set before closing, since the disconnect that closing brings would otherwise be reported as
    // a crash.
    expectingDisconnect = true;
    auto closed = co_await endpoint_->closeEndpointOnce()->waitWithin(clock_, kEndpointStepLimit);
    if (!closed) throw StepTimeout();
    if (alive.expired()) co_return;
    step = QStringLiteral("create-new-endpoint");
    logCore(QStringLiteral("IPC fallback: create-new-endpoint"));
    // Nothing sent on the old endpoint can be answered any more.
    endLink();
    endpoint_ = CoreIpcEndpoint::create(fallbackPipeName(), transport_);
    // The old endpoint's disconnect is ignored from here on and cannot clear the flag; left set,
    // it would hide the new endpoint's first crash.
    expectingDisconnect = false;
    // The old signal may already be completed, and the new endpoint needs one that is still open.
    stoppedSignal_ = state::OneShot<bool>::make();
    auto start = startIpcServer();
    // startIpcServer has just replaced this signal, so the wait is for the new endpoint and not
    // for the first one.
    auto started = co_await endpointStart_->waitWithin(clock_, kEndpointStepLimit);
    if (!started) throw StepTimeout();
    if (alive.expired()) co_return;
    logCore(QStringLiteral("IPC fallback: new endpoint ready"));
    helperMode = false;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!alive.expired()) helperMode = false;
    throw CoreFailure(CoreFailureStage::ipcStart, step + QStringLiteral(": ") + errorText(failure));
  }
}

QCoro::Task<Reply> CoreController::invokeAction(ActionMethod method, json::value data,
                                                std::optional<std::chrono::milliseconds> timeout, ReplyShape shape) {
  std::weak_ptr<bool> alive = alive_;
  // Kept for the comparison after the wait: if the endpoint has another signal by then, this call
  // belongs to a link that is gone.
  auto connected = endpoint_->connectedSignal();
  // Connected, or the endpoint replaced or closed meanwhile (then no core will answer on it).
  auto usable = state::OneShot<bool>::make();
  if (connected->isCompleted()) {
    usable->complete(true);
  } else {
    connected->onCompleted([usable] { usable->complete(true); });
    linkEnded_->onCompleted([usable] { usable->complete(false); });
  }
  // Three results: true for connected, false for a link that ended, and nothing when kConnectWait
  // ran out. Only the last is logged as an error.
  auto ready = co_await usable->waitWithin(clock_, kConnectWait);
  if (alive.expired()) co_return Reply{};
  if (ready && !*ready) co_return Reply{};
  if (!ready) {
    logCore(QStringLiteral("Invoke pre ") + methodName(method) +
                QStringLiteral(" timeout no core connection within 10 s"),
            LogLevel::error);
    co_return Reply{};
  }
  // The core went away, or the endpoint was replaced, while this call waited.
  if (connected != endpoint_->connectedSignal()) co_return Reply{};
  co_return co_await sendActionRequest(method, timeout, std::move(data), shape);
}

QCoro::Task<Reply> CoreController::sendActionRequest(ActionMethod method,
                                                     std::optional<std::chrono::milliseconds> timeout,
                                                     json::value data, ReplyShape shape) {
  // The random part keeps two running calls of the same action apart in pending_; the reply is
  // matched by the whole id.
  const std::string id = std::string(models::valueName(method)) + '#' + newRandomId().toStdString();
  const auto limit = timeout.value_or(kDefaultActionTimeout);
  auto slot = Slot::make();
  // Entered before the frame is sent, so that even the fastest reply finds its slot.
  pending_[id] = Pending{slot, shape, 0};
  std::string text = models::actionToText(models::Action{method, std::move(data), id});
  if (text.size() > ipc::kMaxFrameBytes) {
    // The core would end the link on such a frame.
    logCore(QStringLiteral("Core request not sent: ") + ipc::frameTooLargeText() + QStringLiteral(" (") +
                methodName(method) + u')',
            LogLevel::error);
    slot->complete(std::make_shared<Reply>());
  } else {
    sendWhenConnected(std::move(text), id);
  }
  std::weak_ptr<bool> alive = alive_;
  // This timer is what removes the entry, answered or not. It runs kPendingGrace longer than the
  // caller waits, and it completes the slot before the alive test because the slot does not depend
  // on the controller.
  pending_[id].cleanup = clock_.startTimer(limit + kPendingGrace, [this, alive, id, slot] {
    slot->complete(std::make_shared<Reply>());
    if (alive.expired()) return;
    auto it = pending_.find(id);
    if (it != pending_.end() && it->second.slot == slot) pending_.erase(it);
  });
  auto reply = co_await slot->waitWithin(clock_, limit);
  // No member is touched after the wait, so the call may resume when the controller is already
  // gone. The reply is moved out of the slot, which therefore serves a single waiter.
  co_return reply ? std::move(**reply) : Reply{};
}

void CoreController::sendWhenConnected(std::string text, std::string id) {
  std::weak_ptr<bool> alive = alive_;
  endpoint_->connectedSignal()->onCompleted([this, alive, text = std::move(text), id = std::move(id)] {
    if (alive.expired()) return;
    // A failed hand-over is not told to the request: it ends by its time limit.
    transport_.sendFrame(QByteArray::fromStdString(text));
  });
}

void CoreController::handleTransportText(std::string text) { decodeAndRoute(std::move(text)); }

QCoro::Task<void> CoreController::decodeAndRoute(std::string text) {
  std::weak_ptr<bool> alive = alive_;
  try {
    std::string body = trimmed(std::move(text));
    const std::size_t chars = utf8Length(body).value_or(body.size());
    json::value message = co_await decodeJsonMaybeInBackground(std::move(body), chars);
    // Decoding may have waited for a background thread, and the controller may have gone
    // meanwhile.
    if (alive.expired()) co_return;
    auto decoded = decodeTransportMessage(std::move(message));
    if (auto* event = std::get_if<models::CoreEvent>(&decoded)) {
      events_.add(std::move(*event));
      co_return;
    }
    auto* reply = std::get_if<DecodedReply>(&decoded);
    if (!reply) co_return;  // neither a reply nor an event
    auto it = pending_.find(reply->id);
    // A reply with an unknown id, or to a request that has already been ended, is dropped without
    // a log entry.
    if (it == pending_.end() || it->second.slot->isCompleted()) co_return;
    // A reply of the wrong shape is logged and leaves the slot open, so the caller gets an empty
    // reply once its time limit passes.
    if (!fitsShape(reply->value, it->second.shape))
      throw std::runtime_error("reply to " + reply->id + " is not " + shapeName(it->second.shape));
    it->second.slot->complete(std::make_shared<Reply>(std::move(reply->value)));
  } catch (const std::exception& e) {
    // Nobody waits for this coroutine, so a bad message has to end here in the log; later messages
    // are not affected.
    logCore(QStringLiteral("Failed to parse transport data: ") + QString::fromUtf8(e.what()), LogLevel::error);
  }
}

void CoreController::failAllPending() {
  // The slots are copied first, because completing one can resume a caller that sends a new
  // request and changes pending_ during the loop. The entries themselves stay until their timers
  // remove them.
  std::vector<std::shared_ptr<Slot>> waiting;
  waiting.reserve(pending_.size());
  for (auto& [id, p] : pending_) waiting.push_back(p.slot);
  for (auto& s : waiting) s->complete(std::make_shared<Reply>());
}

}  // namespace tarvolen::corelink
