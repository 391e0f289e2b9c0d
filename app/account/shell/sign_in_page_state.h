// PanelSignInPageState: the sign-in page's state in its three modes (sign in, create account, reset password):
// the fields, their checks (run only when asked), the busy flags and the actions, over the panel session. The
// gate feeds the inputs; a successful sign-in or sign-up makes the session signed in and the gate moves on.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "app/account/shell/auth_gate.h"
#include "app/state/container/container.h"

namespace tarvolen::account {

enum class AuthMode { login, registration, reset };

// "^[^@\s]+@[^@\s]+\.[^@\s]+$" over the whole text.
bool isValidPanelEmail(const QString& email);

class PanelSignInPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The gate whose sign-in inputs the page shows (QML); C++ callers use setInputs.
  Q_PROPERTY(QObject* gate READ gate WRITE setGate NOTIFY inputsChanged)
  // "login", "register" or "reset".
  Q_PROPERTY(QString mode READ modeName NOTIFY changed)
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY fieldsChanged)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY fieldsChanged)
  Q_PROPERTY(QString confirmation READ confirmation WRITE setConfirmation NOTIFY fieldsChanged)
  Q_PROPERTY(QString emailCode READ emailCode WRITE setEmailCode NOTIFY fieldsChanged)
  Q_PROPERTY(QString inviteCode READ inviteCode WRITE setInviteCode NOTIFY fieldsChanged)
  Q_PROPERTY(QString selectedEmailDomain READ selectedEmailDomain WRITE setSelectedEmailDomain NOTIFY changed)
  Q_PROPERTY(QStringList emailDomains READ emailDomains NOTIFY inputsChanged)
  Q_PROPERTY(bool passwordObscured READ passwordObscured NOTIFY changed)
  Q_PROPERTY(bool confirmObscured READ confirmObscured NOTIFY changed)
  Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
  Q_PROPERTY(bool sendingCode READ sendingCode NOTIFY changed)
  Q_PROPERTY(bool retrying READ retrying NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY inputsChanged)
  Q_PROPERTY(bool unavailable READ unavailable NOTIFY inputsChanged)
  Q_PROPERTY(bool isUnavailable READ isUnavailable NOTIFY inputsChanged)
  Q_PROPERTY(bool canRetry READ canRetry NOTIFY inputsChanged)
  Q_PROPERTY(QString failureReason READ failureReason NOTIFY inputsChanged)
  Q_PROPERTY(bool usesEmailDomainList READ usesEmailDomainList NOTIFY changed)
  Q_PROPERTY(bool needsWebFlow READ needsWebFlow NOTIFY changed)
  Q_PROPERTY(bool showsEmailCode READ showsEmailCode NOTIFY changed)
  Q_PROPERTY(bool registrationOpen READ registrationOpen NOTIFY inputsChanged)
  Q_PROPERTY(bool inviteForce READ inviteForce NOTIFY inputsChanged)
  Q_PROPERTY(QString tosUrl READ tosUrl NOTIFY inputsChanged)
  Q_PROPERTY(QString logoUrl READ logoUrl NOTIFY inputsChanged)
  // The field messages of the last check; empty where the field passed or was not checked.
  Q_PROPERTY(QString emailError READ emailError NOTIFY changed)
  Q_PROPERTY(QString emailCodeError READ emailCodeError NOTIFY changed)
  Q_PROPERTY(QString passwordError READ passwordError NOTIFY changed)
  Q_PROPERTY(QString confirmationError READ confirmationError NOTIFY changed)
  Q_PROPERTY(QString inviteCodeError READ inviteCodeError NOTIFY changed)

 public:
  struct Hooks {
    // The service-center page for an address and its base; completes when it is closed.
    std::function<QCoro::Task<void>(QString url, QString base)> openServiceCenter;
    // The failure card's retry; default reloadPanelSessionWithConfig.
    std::function<QCoro::Task<void>()> retry;
    // Default: the application's notice overlay.
    std::function<void(QString)> notice;
  };

  explicit PanelSignInPageState(QObject* parent = nullptr);
  PanelSignInPageState(state::ProviderContainer& container, Hooks hooks, QObject* parent = nullptr);
  ~PanelSignInPageState() override;

  QObject* gate() const { return gate_; }
  void setGate(QObject* gate);
  // A rebuild with new inputs: a domain list that lacks the selection selects its first domain.
  void setInputs(SignInInputs inputs);

  AuthMode mode() const { return mode_; }
  QString modeName() const;
  QString email() const { return email_; }
  void setEmail(const QString& v);
  QString password() const { return password_; }
  void setPassword(const QString& v);
  QString confirmation() const { return confirmation_; }
  void setConfirmation(const QString& v);
  QString emailCode() const { return emailCode_; }
  void setEmailCode(const QString& v);
  QString inviteCode() const { return inviteCode_; }
  void setInviteCode(const QString& v);
  QString selectedEmailDomain() const { return selectedEmailDomain_.value_or(QString()); }
  // A choice of nothing is ignored.
  void setSelectedEmailDomain(const QString& v);
  QStringList emailDomains() const;
  bool passwordObscured() const { return passwordObscured_; }
  bool confirmObscured() const { return confirmObscured_; }
  bool submitting() const { return submitting_; }
  bool sendingCode() const { return sendingCode_; }
  bool retrying() const { return retrying_; }
  bool loading() const { return inputs_.loading; }
  bool unavailable() const { return inputs_.unavailable; }
  bool isUnavailable() const { return inputs_.loading || inputs_.unavailable; }
  bool canRetry() const { return inputs_.retry; }
  QString failureReason() const { return inputs_.failureReason; }
  bool usesEmailDomainList() const;
  bool needsWebFlow() const;
  bool showsEmailCode() const;
  bool registrationOpen() const { return inputs_.guestConfig.registrationOpen; }
  bool inviteForce() const { return inputs_.guestConfig.inviteForce; }
  QString tosUrl() const { return QString::fromStdString(inputs_.guestConfig.tosUrl); }
  QString logoUrl() const { return QString::fromStdString(inputs_.guestConfig.logoUrl); }
  QString emailError() const { return emailError_; }
  QString emailCodeError() const { return emailCodeError_; }
  QString passwordError() const { return passwordError_; }
  QString confirmationError() const { return confirmationError_; }
  QString inviteCodeError() const { return inviteCodeError_; }

  // The field value (the e-mail field's text when none) trimmed, joined with the chosen domain when the domain
  // list is in use.
  QString effectiveEmail(std::optional<QString> value = std::nullopt) const;
  // Checks every shown field; true when all pass.
  Q_INVOKABLE bool validate();
  Q_INVOKABLE void switchMode(const QString& mode);
  void switchMode(AuthMode target);
  Q_INVOKABLE void togglePasswordObscured();
  Q_INVOKABLE void toggleConfirmObscured();
  Q_INVOKABLE void submit();
  Q_INVOKABLE void sendCode();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void continueInServiceCenter();
  Q_INVOKABLE void openTermsOfService();
  // The service center's address for the current mode: the base without trailing "/" and "/#/login",
  // "/#/register" or "/#/forget".
  QString serviceCenterUrl() const;
  QString serviceCenterBase() const;

  QCoro::Task<void> submitNow();
  QCoro::Task<void> sendCodeNow();
  QCoro::Task<void> retryNow();
  QCoro::Task<void> continueNow();

 signals:
  void changed();
  void fieldsChanged();
  void inputsChanged();

 private:
  void pullGateInputs();
  std::function<void(QString)> noticeSink() const;
  void clearSecrets();
  void clearErrors();
  QString checkEmail(const QString& text) const;

  state::ProviderContainer* container_ = nullptr;
  Hooks hooks_;
  QPointer<QObject> gate_;
  QMetaObject::Connection gateConnection_;
  SignInInputs inputs_;
  AuthMode mode_ = AuthMode::login;
  QString email_, password_, confirmation_, emailCode_, inviteCode_;
  std::optional<QString> selectedEmailDomain_;
  bool passwordObscured_ = true;
  bool confirmObscured_ = true;
  bool submitting_ = false;
  bool sendingCode_ = false;
  bool retrying_ = false;
  QString emailError_, emailCodeError_, passwordError_, confirmationError_, inviteCodeError_;
  // Work that ends after the page has gone changes nothing here.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::account
