// An HTTP client whose every request is timed: connecting and sending may each stay silent for 15 s, receiving
// for 30 s; a request that stays silent longer is aborted (an operation-cancelled error). A default User-Agent,
// when set, goes on every request that has none.
#pragma once

#include <chrono>

#include <QByteArray>
#include <QNetworkAccessManager>

namespace tarvolen::state {

inline constexpr std::chrono::milliseconds kHttpConnectTimeout{15000};
inline constexpr std::chrono::milliseconds kHttpReceiveTimeout{30000};
inline constexpr std::chrono::milliseconds kHttpSendTimeout{15000};

// The public-IP lookups' client presents itself as a common browser.
inline constexpr const char* kIpLookupUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

struct HttpTimeouts {
  std::chrono::milliseconds connect = kHttpConnectTimeout;
  std::chrono::milliseconds receive = kHttpReceiveTimeout;
  std::chrono::milliseconds send = kHttpSendTimeout;
};

class TimedHttpClient : public QNetworkAccessManager {
 public:
  explicit TimedHttpClient(QObject* parent = nullptr, HttpTimeouts timeouts = {});

  void setDefaultUserAgent(QByteArray userAgent) { userAgent_ = std::move(userAgent); }
  const HttpTimeouts& timeouts() const { return timeouts_; }

 protected:
  // QNetworkAccessManager
  QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* outgoingData) override;

 private:
  HttpTimeouts timeouts_;
  QByteArray userAgent_;
};

}  // namespace tarvolen::state
