// The panel client's HTTP: HTTP/1.1 requests on sockets of its own, with the proxy and cookies of the
// application's HTTP client, the panel's time-outs kept on the application clock (15 s to connect, 15 s to send,
// 30 s to receive, each counting silence in its phase), answers read a piece at a time up to a cap, and every
// failure reported as an HttpFailure.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/account/api/panel_error.h"

class QNetworkAccessManager;

namespace tarvolen::state {
class Clock;
}

namespace tarvolen::account {

struct PanelHttpTimeouts {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds send{15000};
  std::chrono::milliseconds receive{30000};
  // An answer is read whole: one past this size is refused, so a panel cannot fill the application's memory.
  std::int64_t maxAnswerBytes = 8 << 20;
};

// The failure's text for an answer past `limit` bytes.
std::string answerTooLargeText(std::int64_t limit);

// Cancelled once, with a reason; the request holding it ends as `cancelled`.
class CancelHandle {
 public:
  bool isCancelled() const { return cancelled_; }
  const std::string& reason() const { return reason_; }
  void cancel(std::string reason);
  // Runs at cancellation (at once when already cancelled). Returns an id for `forget`.
  std::uint64_t onCancel(std::function<void()> fn);
  void forget(std::uint64_t id) { listeners_.erase(id); }

 private:
  bool cancelled_ = false;
  std::string reason_;
  std::map<std::uint64_t, std::function<void()>> listeners_;
  std::uint64_t next_ = 1;
};
using CancelHandlePtr = std::shared_ptr<CancelHandle>;

struct PanelHttpRequest {
  std::string method = "GET";
  std::string url;  // absolute
  std::optional<boost::json::object> query;
  std::optional<boost::json::object> body;  // written in its own key order
  std::vector<std::pair<std::string, std::string>> headers;
  CancelHandlePtr cancel;
};

class PanelHttpClient {
 public:
  // `http` is the application's client (not owned): its proxy chooser and cookies are used, and its sockets go
  // with it. `clock` keeps the phase time-outs.
  PanelHttpClient(QNetworkAccessManager& http, state::Clock& clock, PanelHttpTimeouts timeouts = {});
  ~PanelHttpClient();
  PanelHttpClient(const PanelHttpClient&) = delete;
  PanelHttpClient& operator=(const PanelHttpClient&) = delete;

  // An answer within 200 to 299, or the failure. Sends "Accept" and "Content-Type" "application/json".
  QCoro::Task<std::expected<HttpResponse, HttpFailure>> send(PanelHttpRequest request);

  const PanelHttpTimeouts& timeouts() const { return timeouts_; }
  state::Clock& clock() const { return clock_; }

 private:
  QNetworkAccessManager& http_;
  state::Clock& clock_;
  PanelHttpTimeouts timeouts_;
  // False from the moment `http_` begins to go: a request then fails at once instead of opening a socket on it.
  std::shared_ptr<bool> httpAlive_ = std::make_shared<bool>(true);
  // The last answer's body buffer, filled again by the next request: an answer refused at the cap again and again
  // (a section that retries) reuses the same memory rather than freeing and taking the cap each time.
  std::shared_ptr<std::string> spareBody_ = std::make_shared<std::string>();
  QMetaObject::Connection httpGone_;
};

}  // namespace tarvolen::account
