/*
 * Turns transport failures and panel answers into PanelApiError, and those errors into the text
 * and code shown to the user. panelErrorFromTransport collects message, status, code, kind and
 * system code; panelErrorCode and panelErrorText later choose among them, each in its own order of
 * precedence. Messages made here are fixed English text, and translation happens only when the
 * text is asked for.
 */
#include "app/account/api/panel_error.h"

#include <array>

#include <boost/json/parse.hpp>

#include "app/account/api/html_text.h"
#include "app/account/api/panel_json.h"
#include "app/l10n/app_localizations.h"
#include "app/state/logger/redaction.h"

namespace tarvolen::account {

namespace {

// Indexed by the numeric value of PanelApiFailureType, like kNames below, so both must follow the
// order of the enumerators.
constexpr std::array<const char*, 10> kCodes{"API_NOT_CONFIGURED", "API_INVALID_RESPONSE", "NET_CONNECTION",
                                             "NET_CERTIFICATE",    "NET_TLS_HANDSHAKE",    "NET_CONNECT_TIMEOUT",
                                             "NET_SEND_TIMEOUT",   "NET_RECEIVE_TIMEOUT",  "REQUEST_CANCELLED",
                                             "API_UNKNOWN"};
constexpr std::array<const char*, 10> kNames{"notConfigured",     "invalidResponse", "connection",     "certificate",
                                             "tlsHandshake",      "connectionTimeout", "sendTimeout", "receiveTimeout",
                                             "cancelled",         "unknown"};
// This catches a kind added before `unknown` without a new entry, but not entries in the wrong
// order.
static_assert(kCodes.size() == static_cast<std::size_t>(PanelApiFailureType::unknown) + 1);
static_assert(kNames.size() == kCodes.size());

// Also serves as a marker: panelErrorText compares messages with it and shows the translated
// sentence instead.
constexpr const char* kRequestFailed = "Backend API request failed";

bool isTimeout(HttpFailureType t) {
  return t == HttpFailureType::connectTimeout || t == HttpFailureType::sendTimeout ||
         t == HttpFailureType::receiveTimeout;
}


QString diagnostic(const QString& code, const QString& text) {
  return l10n::currentLocalizedMessages().panelApiDiagnostic(code, text);
}

}  // namespace

const char* diagnosticCodeOf(PanelApiFailureType kind) { return kCodes[static_cast<std::size_t>(kind)]; }
const char* nameOf(PanelApiFailureType kind) { return kNames[static_cast<std::size_t>(kind)]; }

// Gives none when the server answered in a readable form, since status and message then describe
// the failure better than a kind.
std::optional<PanelApiFailureType> panelErrorKindOf(const HttpFailure& failure) {
  using T = HttpFailureType;
  using K = PanelApiFailureType;
  const auto& cause = failure.cause;
  // Tested before the response, because an undecodable body is an invalid response although an
  // answer did arrive.
  if (cause && cause->kind == FailureCause::Kind::format) return K::invalidResponse;
  if (failure.response) return std::nullopt;
  if (failure.type == T::badCertificate) return K::certificate;
  // Tested before the switch, so a TLS problem reported as a connection error keeps its more
  // precise kind.
  if (cause && cause->kind == FailureCause::Kind::tls) {
    const std::string all = cause->message + " " + cause->osMessage;
    return all.find("CERTIFICATE_VERIFY_FAILED") != std::string::npos ? K::certificate : K::tlsHandshake;
  }
  switch (failure.type) {
    case T::connectTimeout:
      return K::connectionTimeout;
    case T::sendTimeout:
      return K::sendTimeout;
    case T::receiveTimeout:
      return K::receiveTimeout;
    case T::connectionError:
      return K::connection;
    case T::cancelled:
      return K::cancelled;
    default:
      break;
  }
  if (cause && cause->kind == FailureCause::Kind::socket) return K::connection;
  return K::unknown;
}

std::string panelErrorMessage(const boost::json::value& value) {
  const auto& object = asJsonObject(value);
  // Field errors go before "message", and the first entry that is not null decides. {"errors":
  // {"email": ["Taken", "Too long"]}, "message": "Invalid"} gives "Taken".
  for (const auto& entry : asJsonObject(entryOf(object, "errors"))) {
    const auto& v = entry.value();
    if (v.is_null()) continue;
    if (v.is_array() && !v.get_array().empty()) return textOf(v.get_array().front());
    return textOf(v);
  }
  if (!isAbsent(object, "message")) return textOf(entryOf(object, "message"));
  return kRequestFailed;
}

PanelApiError panelErrorFromTransport(const HttpFailure& failure) {
  using T = HttpFailureType;
  boost::json::value body;
  if (failure.response) {
    body = failure.response->body;
    // The body may still be undecoded text. If it is not JSON, such as the HTML page of a 502 from
    // a proxy, it becomes null and the message is chosen by failure type below.
    if (body.is_string()) {
      boost::system::error_code ec;
      auto parsed = boost::json::parse(body.get_string(), ec);
      body = ec ? boost::json::value() : std::move(parsed);
    }
  }
  const auto& object = asJsonObject(body);
  std::string message;
  if (!object.empty()) {
    message = panelErrorMessage(body);
  } else if (isTimeout(failure.type)) {
    message = "Backend API request timed out";
  } else if (failure.type == T::connectionError) {
    message = "Unable to connect to the backend API";
  } else if (failure.type == T::badResponse) {
    message = kRequestFailed;
  } else {
    message = failure.message.value_or(kRequestFailed);
  }
  std::optional<int> status;
  if (failure.response) status = failure.response->status;
  std::optional<std::string> code;
  // Cancellation is left out on purpose of this set: a cancelled request says nothing about the
  // connection.
  const bool noAnswerKind = isTimeout(failure.type) || failure.type == T::connectionError ||
                            failure.type == T::badCertificate || failure.type == T::unknown;
  if (!failure.response && noAnswerKind) {
    // Set only without a response, so it cannot hide a "code" the panel sent.
    code = kConnectionFailedCode;
  } else if (!isAbsent(object, "code")) {
    code = textOf(entryOf(object, "code"));
  }
  std::optional<int> systemCode;
  if (failure.cause &&
      (failure.cause->kind == FailureCause::Kind::socket || failure.cause->kind == FailureCause::Kind::tls))
    systemCode = failure.cause->osCode;
  return PanelApiError(std::move(message), status, std::move(code), panelErrorKindOf(failure), systemCode);
}

// An HTTP error status outranks the kind: a 500 with an undecodable body gives "HTTP_500", though
// its text is the one for an invalid response. A refusal sent with status 200 and no kind ends as
// "API_REJECTED".
std::string panelErrorCode(const PanelApiError& error) {
  if (error.statusCode() && *error.statusCode() >= 400) return "HTTP_" + std::to_string(*error.statusCode());
  if (error.kind()) return diagnosticCodeOf(*error.kind());
  if (error.code() == kConnectionFailedCode) return "NET_CONNECTION";
  return "API_REJECTED";
}

QString panelErrorText(const PanelApiError& error) {
  using K = PanelApiFailureType;
  const l10n::LocalizedMessages& m = l10n::currentLocalizedMessages();
  QString text;
  if (error.kind()) {
    switch (*error.kind()) {
      case K::connectionTimeout:
        text = m.panelConnectTimeout();
        break;
      case K::sendTimeout:
        text = m.panelSendTimeout();
        break;
      case K::receiveTimeout:
        text = m.panelReceiveTimeout();
        break;
      case K::certificate:
        text = m.panelCertificateFailure();
        break;
      case K::tlsHandshake:
        text = m.panelTlsFailure();
        break;
      case K::connection:
        text = m.panelConnectionFailure();
        break;
      case K::cancelled:
        text = m.panelRequestCancelled();
        break;
      case K::invalidResponse:
        text = m.panelInvalidResponse();
        break;
      case K::notConfigured:
        text = m.xboardNotConfigured();
        break;
      case K::unknown:
        text = m.panelUnknownFailure();
        break;
    }
  } else if (error.code() == kConnectionFailedCode) {
    text = m.panelConnectionFailure();
  } else if (error.message() == kRequestFailed) {
    text = m.panelRequestFailed();
  } else {
    // Only this branch shows text that may come from the server. Markup is removed first, so that
    // redaction works on the text as the user will read it.
    text = state::redactLogText(htmlToPlainText(qtText(error.message())));
  }
  QString code = qtText(panelErrorCode(error));
  // The system number is appended to the code, as in "NET_CONNECTION / OS_111".
  if (error.systemCode()) code += QStringLiteral(" / OS_") + QString::number(*error.systemCode());
  return diagnostic(code, text);
}

QString panelErrorText(std::exception_ptr error) {
  try {
    // Rethrowing a null pointer is undefined, hence the test; null falls through to the general
    // text.
    if (error) std::rethrow_exception(error);
  } catch (const PanelApiError& e) {
    return panelErrorText(e);
  } catch (...) {
  }
  // Any other exception ends here too, and its own message is not shown.
  return diagnostic(QStringLiteral("CLIENT_UNKNOWN"), l10n::currentLocalizedMessages().panelUnknownFailure());
}

}  // namespace tarvolen::account
