/*
 * Describes the operating system within a time limit, fetches texts over https and hands out the
 * HTTP clients. The description starts as the fallback; a device query and a timer then race to
 * complete one shared OneShot that every caller awaits. Coroutines and timers may outlive the
 * service, so they hold a weak reference to alive_ and test it before touching the object. Clients
 * are created on first request and kept until the service goes.
 */
#include "app/state/http/app_http_service.h"

#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QPointer>
#include <QCoro/QCoroSignal>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include "app/state/http/app_http_overrides.h"
#include "app/state/http/timed_http_client.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/one_shot.h"
#include "platform/os/os.h"

namespace tarvolen::state {

namespace {

std::expected<::platform::os::DeviceInfo, std::string> queryPlatformDevice() {
  auto info = ::platform::os::QueryDeviceInfo();
  if (!info) return std::unexpected(info.error().Text());
  return *info;
}

// The platform query may block, so it runs on the thread pool while the awaiting thread stays
// free.
QCoro::Task<std::expected<::platform::os::DeviceInfo, std::string>> queryOnWorker() {
  auto future = QtConcurrent::run(&queryPlatformDevice);
  auto result = co_await future;
  co_return result;
}

}  // namespace

QString architectureOf(std::string_view abiName) {
  const auto cut = abiName.rfind('_');
  return QString::fromUtf8(cut == std::string_view::npos ? abiName : abiName.substr(cut + 1));
}

SystemDescription fallbackOsInfo(const QString& kernelRelease, std::string_view abiName) {
  return SystemDescription{QStringLiteral("linux ") + kernelRelease, QString(), architectureOf(abiName)};
}

// An unreadable kernel release becomes an empty string, which leaves the name as "linux " alone.
SystemDescription fallbackOsInfo() {
  auto release = ::platform::os::KernelRelease();
  return fallbackOsInfo(release ? QString::fromStdString(*release) : QString(), ::platform::os::AbiName());
}

// A report naming "Debian" with kernel 6, 1, 0 gives "Debian Kernel 6.1.0". The architecture still
// comes from the fallback.
SystemDescription describeLinuxSystem(const ::platform::os::DeviceInfo& info, const SystemDescription& fallback) {
  if (info.prettyName.empty()) return fallback;
  const QString kernel = QStringLiteral("%1.%2.%3").arg(info.kernel.major).arg(info.kernel.minor).arg(info.kernel.build);
  return SystemDescription{QString::fromStdString(info.prettyName) + QStringLiteral(" Kernel ") + kernel, QString(),
                           fallback.architecture};
}

AppHttpService::AppHttpService(Clock& clock, DeviceQuery query, std::optional<SystemDescription> fallback)
    : clock_(clock), query_(query ? std::move(query) : DeviceQuery(&queryOnWorker)),
      fallback_(fallback ? std::move(*fallback) : fallbackOsInfo()) {}

AppHttpService::~AppHttpService() { *alive_ = false; }

// Static, with `self` as a plain pointer, because the service may be destroyed while the query is
// suspended. After each suspension `self` may be used only once `alive` has been tested.
QCoro::Task<void> AppHttpService::runQuery(AppHttpService* self, std::weak_ptr<bool> alive,
                                           std::shared_ptr<OneShot<bool>> done) {
  std::optional<SystemDescription> found;
  try {
    // A local copy keeps the callable, and whatever its coroutine captured, alive even if the
    // service is destroyed during the wait.
    DeviceQuery query = self->query_;
    auto info = co_await query();
    // A completed `done` means the time limit came first, so a late report is dropped and the
    // description no longer changes.
    if (alive.expired() || done->isCompleted()) co_return;
    if (info) found = describeLinuxSystem(*info, self->fallback_);
  } catch (...) {
    // A failing query keeps the fallback.
  }
  // Tested again because an exception thrown by the query jumps past the check above.
  if (alive.expired() || done->isCompleted()) co_return;
  // Stored before completing, so that woken callers read the final description.
  if (found) self->description_ = std::move(*found);
  done->complete(true);
}

QCoro::Task<void> AppHttpService::resolveSystemDescription() {
  // resolved_ is set before anything suspends; a second call made during the query therefore joins
  // the wait and starts no second query.
  if (!resolved_) {
    resolved_ = OneShot<bool>::make();
    description_ = fallback_;
    std::weak_ptr<bool> alive = alive_;
    auto done = resolved_;
    // The callback captures no `this`. On time-out it only ends the wait, since description_
    // already holds the fallback.
    clock_.startTimer(kSystemDescriptionLimit, [alive, done] {
      if (!alive.expired()) done->complete(false);
    });
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on by itself.
    runQuery(this, alive, done);
  }
  // This copy keeps the OneShot alive for the waiting coroutine if the service is destroyed
  // meanwhile.
  auto done = resolved_;
  co_await done->wait();
}

QNetworkAccessManager& AppHttpService::ipLookupClient() {
  if (!ipLookupClient_) {
    // No chooser of its own: the application's proxy factory routes it.
    auto client = std::make_unique<TimedHttpClient>();
    client->setDefaultUserAgent(kIpLookupUserAgent);
    ipLookupClient_ = std::move(client);
  }
  return *ipLookupClient_;
}

QCoro::Task<QString> fetchText(QNetworkAccessManager& client, QString url) {
  const QUrl target(url, QUrl::StrictMode);
  if (!target.isValid() || target.scheme() != QStringLiteral("https") || target.host().isEmpty())
    throw std::runtime_error("only https addresses can be fetched");
  QNetworkRequest request(target);
  // An https page may not send us on to a plain one.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  request.setMaximumRedirectsAllowed(5);
  // The deleter runs on every exit, throws included. It defers the deletion because the coroutine
  // may be resumed from inside the reply's own finished signal.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(client.get(request), [](QNetworkReply* r) {
    r->disconnect();
    r->deleteLater();
  });
  QPointer<QNetworkReply> guard(reply.get());
  auto body = std::make_shared<QByteArray>();
  auto overLimit = std::make_shared<bool>(false);
  auto take = [guard, body, overLimit] {
    if (!guard || *overLimit) return;
    // Tested before reading, so the buffer never grows past the limit: 20971520 bytes pass, one
    // more aborts. The flag is set before abort() because aborting emits finished.
    if (body->size() + guard->bytesAvailable() > kFetchTextLimit) {
      *overLimit = true;
      guard->abort();
      return;
    }
    *body += guard->readAll();
  };
  // A declared length over the limit stops the transfer before the body is collected. Answers
  // without that header are caught by `take`.
  QObject::connect(reply.get(), &QNetworkReply::metaDataChanged, reply.get(), [guard, overLimit] {
    if (!guard) return;
    const QVariant length = guard->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > kFetchTextLimit && !*overLimit) {
      *overLimit = true;
      guard->abort();
    }
  });
  QObject::connect(reply.get(), &QNetworkReply::readyRead, reply.get(), take);
  // A reply that has already finished will not emit the signal again, and awaiting it would hang.
  if (!reply->isFinished()) {
    auto finished = qCoro(reply.get(), &QNetworkReply::finished);
    co_await std::move(finished);
  }
  // Checked before error(), since the abort also leaves a cancellation error that would hide the
  // real reason.
  if (*overLimit) throw std::runtime_error("the text exceeds " + std::to_string(kFetchTextLimit) + " bytes");
  if (reply->error() != QNetworkReply::NoError) throw std::runtime_error(reply->errorString().toStdString());
  // Picks up bytes left after the last readyRead. This read can hit the limit too, hence the
  // repeated test.
  take();
  if (*overLimit) throw std::runtime_error("the text exceeds " + std::to_string(kFetchTextLimit) + " bytes");
  // After redirects, url() is the address that actually answered.
  if (reply->url().scheme() != QStringLiteral("https")) throw std::runtime_error("only https addresses can be fetched");
  co_return QString::fromUtf8(*body);
}

QCoro::Task<QString> AppHttpService::fetchText(QString url) { return state::fetchText(appClient(), std::move(url)); }

QNetworkAccessManager& AppHttpService::appClient() {
  if (!appClient_) appClient_.reset(AppHttpOverrides::createHttpClient());
  return *appClient_;
}

QNetworkAccessManager& AppHttpService::panelClient() {
  if (!panelClient_) {
    panelClient_ = std::make_unique<QNetworkAccessManager>();
    panelClient_->setProxyFactory(new AppHttpOverrides());  // owned by the client
  }
  return *panelClient_;
}

// `makeRule` is called only when the rule name is first seen; later calls with that name get the
// same client and their `makeRule` is ignored.
QNetworkAccessManager& AppHttpService::routedClient(const QString& rule,
                                                    const std::function<QNetworkProxyFactory*()>& makeRule) {
  auto& client = routedClients_[rule];
  if (!client) {
    client = std::make_unique<TimedHttpClient>();
    client->setProxyFactory(makeRule());
  }
  return *client;
}

}  // namespace tarvolen::state
