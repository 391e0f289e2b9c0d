// The one error of every panel call, the transport failure it is made from, and the texts and codes users see.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include <QString>
#include <boost/json/value.hpp>

namespace tarvolen::account {

// What a panel request's transport reports.
enum class HttpFailureType { connectTimeout, sendTimeout, receiveTimeout, badCertificate, badResponse, cancelled,
                             connectionError, unknown };

struct HttpResponse {
  int status = 0;
  // Decoded when the answer says it is JSON, else the body as a JSON text.
  boost::json::value body;
};

// The underlying error of a failure.
struct FailureCause {
  enum class Kind { socket, tls, format };
  Kind kind = Kind::socket;
  std::string message;
  std::string osMessage;     // TLS: the system's message, "" when none
  std::optional<int> osCode;  // the operating-system error number
};

struct HttpFailure {
  HttpFailureType type = HttpFailureType::unknown;
  std::optional<HttpResponse> response;  // present when the server answered
  std::optional<FailureCause> cause;
  std::optional<std::string> message;
};

enum class PanelApiFailureType { notConfigured, invalidResponse, connection, certificate, tlsHandshake,
                                 connectionTimeout, sendTimeout, receiveTimeout, cancelled, unknown };
// "API_NOT_CONFIGURED", "NET_CONNECTION", ...
const char* diagnosticCodeOf(PanelApiFailureType kind);
// "notConfigured", ... (log lines name an error by its type).
const char* nameOf(PanelApiFailureType kind);

inline constexpr const char* kConnectionFailedCode = "backend_api_connection_failed";

class PanelApiError : public std::exception {
 public:
  PanelApiError(std::string message, std::optional<int> statusCode = {}, std::optional<std::string> code = {},
                std::optional<PanelApiFailureType> kind = {}, std::optional<int> systemCode = {})
      : message_(std::move(message)), statusCode_(statusCode), code_(std::move(code)), kind_(kind),
        systemCode_(systemCode) {}

  // std::exception: the text form is the message.
  const char* what() const noexcept override { return message_.c_str(); }

  const std::string& message() const { return message_; }
  const std::optional<int>& statusCode() const { return statusCode_; }
  const std::optional<std::string>& code() const { return code_; }
  const std::optional<PanelApiFailureType>& kind() const { return kind_; }
  const std::optional<int>& systemCode() const { return systemCode_; }

  friend bool operator==(const PanelApiError& a, const PanelApiError& b) {
    return a.message_ == b.message_ && a.statusCode_ == b.statusCode_ && a.code_ == b.code_ && a.kind_ == b.kind_ &&
           a.systemCode_ == b.systemCode_;
  }

 private:
  std::string message_;
  std::optional<int> statusCode_;
  std::optional<std::string> code_;
  std::optional<PanelApiFailureType> kind_;
  std::optional<int> systemCode_;
};

std::optional<PanelApiFailureType> panelErrorKindOf(const HttpFailure& failure);
PanelApiError panelErrorFromTransport(const HttpFailure& failure);
// The message of a panel error object: the first non-null entry of "errors", else "message", else
// "Backend API request failed".
std::string panelErrorMessage(const boost::json::value& object);
std::string panelErrorCode(const PanelApiError& error);
// The localised user text with its "Error code: " line; any other error gets the CLIENT_UNKNOWN text.
QString panelErrorText(std::exception_ptr error);
QString panelErrorText(const PanelApiError& error);

}  // namespace tarvolen::account
