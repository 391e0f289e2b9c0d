/*
 * Races lookup requests against each other and feeds the outcome into the network detection state.
 * A shared Race collects the replies: the first usable answer, the last failure or a cancelled
 * token completes it, which aborts the remaining requests and resumes the waiting coroutine.
 * runNetworkDetection starts such a race under a request number and token, and writes the result
 * only while both are still current. It works through references, so the container, client, logger
 * and clock must outlive it.
 */
#include "app/state/http/ip_check.h"

#include <coroutine>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <boost/json/parse.hpp>

#include "app/state/logger/app_logger.h"
#include "app/state/providers/other_state.h"
#include "app/state/utils/clock.h"

namespace tarvolen::state {
namespace {

using namespace std::chrono_literals;

// Marks a reply that was cut off for its size, so that its finished handler does not parse the
// partial body.
constexpr const char* kOversize = "tarvolenOversize";

// The shared progress of one race; lives until the last reply and the awaiting coroutine are done with it.
struct Race {
  // Guarded pointers, because each reply schedules its own deletion when it finishes, possibly
  // long before the race ends.
  std::vector<QPointer<QNetworkReply>> replies;
  std::size_t finished = 0;
  bool done = false;
  IpCheckResult result;
  std::coroutine_handle<> waiter;
  // Deleted later: the race may end inside the timer's own signal.
  QTimer* cancelPoll = new QTimer;

  ~Race() {
    cancelPoll->stop();
    cancelPoll->deleteLater();
  }

  // Only the first call counts. `done` must be set before the aborts, because abort() emits
  // finished and those handlers would otherwise log and count the losers. Resuming comes last,
  // when the result is stored and nothing here is left to do.
  void complete(IpCheckResult r) {
    if (done) return;
    done = true;
    result = std::move(r);
    cancelPoll->stop();
    for (auto& reply : replies)
      if (reply && reply->isRunning()) reply->abort();
    if (waiter) std::exchange(waiter, {}).resume();
  }
  struct Awaiter {
    std::shared_ptr<Race> race;
    // True when the race ended before the coroutine reached its co_await; suspending then would
    // leave nobody to resume it.
    bool await_ready() const noexcept { return race->done; }
    void await_suspend(std::coroutine_handle<> h) { race->waiter = h; }
    IpCheckResult await_resume() const { return race->result; }
  };
};

// Malformed JSON, a top-level value other than an object and a service without a parser all give
// no result. None of these cases throws, as the error-code overload of parse is used.
std::optional<models::IpInfo> parseBody(const IpLookupService& service, const QByteArray& body) {
  boost::system::error_code ec;
  const auto v = boost::json::parse(std::string_view(body.constData(), static_cast<std::size_t>(body.size())), ec);
  if (ec || !v.is_object() || !service.parse) return std::nullopt;
  return service.parse(v.as_object());
}

}  // namespace

QCoro::Task<IpCheckResult> checkIpRace(QNetworkAccessManager& http, std::vector<IpLookupService> services,
                                       std::shared_ptr<CancelToken> cancel, AppLogger& logger,
                                       std::chrono::milliseconds timeout) {
  auto race = std::make_shared<Race>();
  // Without requests no finished handler would ever complete the race.
  if (services.empty()) co_return IpCheckResult{};
  const std::size_t total = services.size();
  for (std::size_t i = 0; i < total; ++i) {
    QNetworkRequest request(services[i].url);
    request.setRawHeader("Accept", "application/json");
    // Qt counts this limit from the last transferred bytes, so it bounds a stall and not the whole
    // request.
    request.setTransferTimeout(static_cast<int>(timeout.count()));
    QNetworkReply* reply = http.get(request);
    race->replies.emplace_back(reply);
    // No lookup answer is this large: the rest is not read.
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
      // 65536 bytes still pass and 65537 abort. The property is set before abort() because the
      // finished handler reads it, and it keeps later progress signals from aborting again.
      if (received <= kIpLookupBodyLimit || reply->property(kOversize).toBool()) return;
      reply->setProperty(kOversize, true);
      reply->abort();
    });
    // The handler holds the race by shared pointer and the service by value, since it can run
    // after the coroutine and its parameters are gone.
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [race, reply, total, &logger, service = services[i]] {
                       reply->deleteLater();
                       if (race->done) return;
                       // Qt reports an HTTP error status as a reply error too; a response that came is not one.
                       const QVariant statusCode = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
                       // A 404 has an error but also a status code, so it is logged as empty data;
                       // a refused connection has no status and is logged as an error.
                       if (reply->error() == QNetworkReply::NoError || statusCode.isValid()) {
                         const int status = statusCode.toInt();
                         const QByteArray body = reply->readAll();
                         if (status == 200 && !body.isEmpty()) {
                           std::optional<models::IpInfo> info;
                           if (!reply->property(kOversize).toBool()) info = parseBody(service, body);
                           if (info) return race->complete({false, std::move(info)});
                           logger.logAppMessage(QStringLiteral("checkIp error invalid json"), models::LogLevel::warning);
                         } else {
                           logger.logAppMessage(QStringLiteral("checkIp data empty"), models::LogLevel::info);
                         }
                       } else {
                         logger.logAppMessage(QStringLiteral("checkIp error ") + reply->errorString(),
                                              models::LogLevel::warning);
                       }
                       // Reached by unusable answers only. With seven services, the seventh such
                       // answer ends the race without data.
                       if (++race->finished == total) race->complete({});
                     });
  }
  if (cancel) {
    // The token has no signal of its own: it is looked at while the requests run.
    race->cancelPoll->setInterval(50);
    // The race owns this timer, so a strong capture would form a cycle and keep both alive
    // forever. Cancellation is noticed at the next tick, about 50 ms later at most.
    QObject::connect(race->cancelPoll, &QTimer::timeout, [weak = std::weak_ptr<Race>(race), cancel] {
      if (auto r = weak.lock(); r && cancel->isCancelled()) r->complete({true, std::nullopt});
    });
    race->cancelPoll->start();
  }
  // Named: g++ 12 destroys a temporary awaiter of a co_await expression twice.
  Race::Awaiter outcome{race};
  IpCheckResult result = co_await outcome;
  co_return result;
}

QCoro::Task<void> runNetworkDetection(ProviderContainer& container, QNetworkAccessManager& http,
                                      std::vector<IpLookupService> services, AppLogger& logger, Clock& clock) {
  auto token = std::make_shared<CancelToken>();
  auto notifier = container.notifier(networkDetectionProvider);
  const std::int64_t request = notifier->beginNetworkDetection(token);
  // Asked again after every suspension, because a newer check may have replaced the number or
  // token, or the notifier may be gone.
  auto current = [&] {
    return notifier->isLive() && notifier->requestNumber() == request && notifier->cancelToken() == token &&
           !token->isCancelled();
  };
  notifier->setState(models::NetworkDetectionState{.isLoading = true, .ipInfo = std::nullopt});
  logger.logAppMessage(QStringLiteral("checkIp start"), models::LogLevel::info);
  const IpCheckResult result = co_await checkIpRace(http, std::move(services), token, logger);
  // An outdated check leaves the loading flag alone, as it may now belong to a newer one.
  if (result.cancelled || !current()) co_return;
  logger.logAppMessage(QStringLiteral("checkIp res: ") +
                           QString::fromStdString(result.info ? result.info->toString() : std::string("null")),
                       models::LogLevel::info);
  if (result.info) {
    notifier->setState(models::NetworkDetectionState{.isLoading = false, .ipInfo = result.info});
    co_return;
  }
  co_await clock.sleep(kNoDataLoadingHold);
  // During the hold another check may have started or IP information may have arrived; neither may
  // be overwritten with an empty state.
  if (!current() || notifier->state().ipInfo) co_return;
  notifier->setState(models::NetworkDetectionState{.isLoading = false, .ipInfo = std::nullopt});
}

}  // namespace tarvolen::state
