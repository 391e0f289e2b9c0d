// The public-IP check: one GET per lookup service, all at once; the first answer that its service's parser reads
// wins and the other requests are cancelled. The network detection runs it and keeps its state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>
#include <QUrl>
#include <boost/json/object.hpp>

#include "app/models/core_data.h"

class QNetworkAccessManager;

namespace tarvolen::state {

class AppLogger;
class CancelToken;
class Clock;
class ProviderContainer;

struct IpLookupService {
  QUrl url;
  // None when the answer is not this service's form.
  std::function<std::optional<models::IpInfo>(const boost::json::object& body)> parse;
};

struct IpCheckResult {
  bool cancelled = false;             // the check's token was cancelled first
  std::optional<models::IpInfo> info;  // none: no service gave a usable answer
};

inline constexpr std::chrono::milliseconds kIpLookupTimeout{10000};
// A longer answer fails as "invalid json".
inline constexpr qint64 kIpLookupBodyLimit = 64 * 1024;

// A 200 answer that its parser reads completes the check; any other answer ("checkIp data empty", info), a 200
// body the parser refuses, and an error ("checkIp error <error>", warning) count the request as finished; all
// finished without a result completes it without data. A cancelled token completes it as cancelled.
QCoro::Task<IpCheckResult> checkIpRace(QNetworkAccessManager& http, std::vector<IpLookupService> services,
                                       std::shared_ptr<CancelToken> cancel, AppLogger& logger,
                                       std::chrono::milliseconds timeout = kIpLookupTimeout);

// How long a check without data leaves the detection loading before it clears the flag.
inline constexpr std::chrono::milliseconds kNoDataLoadingHold{2000};

// The network detection's check: starts a request (beginNetworkDetection), runs the race, and keeps its result only
// while that request and token are still the current ones. After a check without data it waits 2 s and then, when
// no newer check started and there is still no IP information, clears the loading flag.
QCoro::Task<void> runNetworkDetection(ProviderContainer& container, QNetworkAccessManager& http,
                                      std::vector<IpLookupService> services, AppLogger& logger, Clock& clock);

}  // namespace tarvolen::state
