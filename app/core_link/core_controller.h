// The owner of the core link: the current pipe endpoint, the requests waiting for replies, and what happens when
// the core goes away.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>

#include "app/core_link/core_ipc_endpoint.h"
#include "app/core_link/core_process.h"
#include "app/state/utils/one_shot.h"
#include "app/core_link/transport_message.h"
#include "app/models/enums.h"
#include "app/state/utils/clock.h"
#include "platform/ipc/pipe_transport.h"

namespace tarvolen::corelink {

class CoreEventHandler;
class HelperClient;

// The JSON type a caller expects back; a reply of another type is logged and dropped.
enum class ReplyShape { any, boolean, text, object };

inline constexpr std::chrono::milliseconds kDefaultActionTimeout = std::chrono::seconds(180);
inline constexpr std::chrono::milliseconds kConnectWait = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kPendingGrace = std::chrono::milliseconds(300);
inline constexpr std::chrono::milliseconds kEndpointStepLimit = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kDisconnectWait = std::chrono::seconds(3);
inline constexpr std::chrono::milliseconds kHelperConnectWait = std::chrono::seconds(8);
inline constexpr std::chrono::milliseconds kHelperFindLimit = std::chrono::seconds(3);
// How long an elevated start waits for the core: the authorisation prompt is answered within it.
inline constexpr std::chrono::milliseconds kElevationPromptLimit = std::chrono::seconds(120);

// How this run starts the core; tests replace the parts.
struct CoreLaunchSetup {
  QString corePath;  // the core executable
  HelperClient* helper = nullptr;
  // The helper service's state; never throws. Asked off the UI thread: the service manager's query may block.
  std::function<QCoro::Task<service::WindowsHelperServiceStatus>()> helperStatus;
  elevation::ElevatedLauncher* launcher = nullptr;
  std::chrono::milliseconds promptLimit = kElevationPromptLimit;
};

class CoreController {
 public:
  // Makes the first endpoint under `pipeName` and starts it at once.
  CoreController(ipc::PipeTransport& transport, CoreEventHandler& events, state::Clock& clock,
                 QString pipeName = {});
  ~CoreController();
  // On the process' pipe server, event handler and clock, under the base pipe name.
  static CoreController& instance();

  std::shared_ptr<CoreIpcEndpoint> endpoint() const { return endpoint_; }
  bool isConnected() const { return endpoint_->isConnected(); }
  // The latest start of the endpoint (core start and stop wait for it with a limit).
  std::shared_ptr<state::Signal> endpointStart() const { return endpointStart_; }
  std::shared_ptr<state::OneShot<bool>> stoppedSignal() const { return stoppedSignal_; }

  bool expectingDisconnect = false;
  bool startingCore = false;
  bool helperMode = false;
  bool elevated = false;
  // Asks the helper service to stop its core (used by the fallback while helperMode is set).
  std::function<QCoro::Task<void>()> stopHelperCore;

  void setLaunchSetup(CoreLaunchSetup setup);
  const CoreLaunchSetup& launchSetup() const { return launch_; }
  // The directly started core and the elevated one, while known.
  std::shared_ptr<CoreChildProcess> coreProcess() const { return coreProcess_; }
  std::shared_ptr<ElevatedProcess> elevatedProcess() const { return elevatedProcess_; }
  bool stopInFlight() const { return stopInFlight_ != nullptr; }

  // A start that stops what it left behind when it fails; failures are CoreFailures.
  QCoro::Task<void> startCoreGuarded(bool requirePrivileged);
  // True once stopped; concurrent calls share one stop. Fails with a CoreFailure or a time-out.
  QCoro::Task<bool> stopCore();
  // Stops the core, then closes the endpoint.
  QCoro::Task<bool> shutdownCore();

  // Starts the current endpoint and feeds its messages to handleTransportText.
  QCoro::Task<void> startIpcServer();
  // Replaces the endpoint by one under a new fallback name; a failure is a CoreFailure of ipcStart.
  QCoro::Task<void> recreateEndpoint();

  // One request: waits up to 10 s for the core, then sends and waits up to `timeout` (180 s) for the reply.
  // Gives none (the empty reply) when there is no usable reply; never throws.
  QCoro::Task<Reply> invokeAction(models::ActionMethod method, json::value data = nullptr,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                  ReplyShape shape = ReplyShape::any);
  // The same without the wait for the connection.
  QCoro::Task<Reply> sendActionRequest(models::ActionMethod method,
                                       std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                       json::value data = nullptr, ReplyShape shape = ReplyShape::any);
  // One message of the core.
  void handleTransportText(std::string text);
  // Every waiting request gets the empty reply now.
  void failAllPending();
  // The endpoint was replaced or closed: requests sent on it and calls still waiting for its core get the empty
  // reply now, as no reply can come.
  void endLink();
  std::size_t pendingCount() const { return pending_.size(); }

 private:
  // The reply is held by pointer so that its one reader takes it without copying.
  using Slot = state::OneShot<std::shared_ptr<Reply>>;
  struct Pending {
    std::shared_ptr<Slot> slot;
    ReplyShape shape;
    state::Clock::TimerId cleanup = 0;
  };

  QCoro::Task<void> runStartIpcServer(std::shared_ptr<state::Signal> done);
  QCoro::Task<void> startCore(bool requirePrivileged);
  QCoro::Task<void> startCorePlain();
  QCoro::Task<void> startCorePrivileged();
  QCoro::Task<void> startCoreViaHelper();
  QCoro::Task<void> startCoreElevated();
  QCoro::Task<void> runStop(std::shared_ptr<state::OneShot<bool>> done);
  QCoro::Task<bool> stopCoreGracefully();
  bool hasCore() const { return coreProcess_ || elevatedProcess_ || helperMode; }
  void onIncoming(const QByteArray& payload);
  QCoro::Task<void> decodeAndRoute(std::string text);
  void onDisconnect(const std::shared_ptr<CoreIpcEndpoint>& endpoint);
  void sendWhenConnected(std::string text, std::string id);

  ipc::PipeTransport& transport_;
  CoreEventHandler& events_;
  state::Clock& clock_;
  std::shared_ptr<CoreIpcEndpoint> endpoint_;
  std::shared_ptr<state::Signal> endpointStart_;
  // Completed when the current endpoint is replaced or closed.
  std::shared_ptr<state::Signal> linkEnded_ = state::Signal::make();
  std::shared_ptr<state::OneShot<bool>> stoppedSignal_ = state::OneShot<bool>::make();
  std::unordered_map<std::string, Pending> pending_;
  CoreLaunchSetup launch_;
  std::shared_ptr<CoreChildProcess> coreProcess_;
  std::shared_ptr<ElevatedProcess> elevatedProcess_;
  std::shared_ptr<state::OneShot<bool>> stopInFlight_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::corelink
