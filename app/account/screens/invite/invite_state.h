// The invitations page: balances and statistics from the invite overview, the invitation codes with their
// register links (copied, or shown as a QR code), the commission records page by page, and the two money actions
// (withdrawal through a bottom sheet, transfer through a dialog). The panel is read through its data providers
// and changed only through the session.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/account/api/service_records.h"
#include "app/account/panel_records.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::account {

struct WithdrawalRequest {
  QString method;
  QString account;  // trimmed, not empty
};

// The session's steps: each makes one panel call on the session's client, then reloads what it changed.
// saveInviteCode, then the overview invalidated.
QCoro::Task<void> createPanelInviteCode(state::ProviderContainer& container);
// requestWithdrawal, then the support tickets invalidated.
QCoro::Task<void> submitCommissionWithdrawal(state::ProviderContainer& container, std::string account,
                                             std::string method);
// requestCommissionTransfer, then the sections reloaded and the overview invalidated.
QCoro::Task<void> transferCommissionToBalance(state::ProviderContainer& container, std::int64_t cents);
// The sections reloaded, then every account data provider invalidated (not the withdraw configuration).
QCoro::Task<void> refreshInviteData(state::ProviderContainer& container);

// Puts the text on the clipboard, then "Copy success"; an empty text too.
void copyWithNotice(const QString& text, const std::function<void(QString)>& notice);

class InvitePageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // "loading", "failed" or "content" (the overview).
  Q_PROPERTY(QString view READ view NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString accountBalanceText READ accountBalanceText NOTIFY changed)
  Q_PROPERTY(QString commissionBalanceText READ commissionBalanceText NOTIFY changed)
  Q_PROPERTY(bool transferEnabled READ transferEnabled NOTIFY changed)
  Q_PROPERTY(bool withdrawEnabled READ withdrawEnabled NOTIFY changed)
  // "" hides the line.
  Q_PROPERTY(QString minimumWithdrawalText READ minimumWithdrawalText NOTIFY changed)
  Q_PROPERTY(bool withdrawConfigLoading READ withdrawConfigLoading NOTIFY changed)
  Q_PROPERTY(bool withdrawConfigFailed READ withdrawConfigFailed NOTIFY changed)
  // {label, value, icon} ×4: invited users, rate, total and pending commission.
  Q_PROPERTY(QVariantList statistics READ statistics NOTIFY changed)
  Q_PROPERTY(int selectedTab READ selectedTab WRITE selectTab NOTIFY changed)
  Q_PROPERTY(QString codesHeader READ codesHeader NOTIFY changed)
  // {code, timeText} per code.
  Q_PROPERTY(QVariantList codes READ codes NOTIFY changed)
  Q_PROPERTY(bool creatingCode READ creatingCode NOTIFY changed)
  // "loading", "failed" or "content" (the shown commission page).
  Q_PROPERTY(QString recordsView READ recordsView NOTIFY changed)
  Q_PROPERTY(QString recordsHeader READ recordsHeader NOTIFY changed)
  // {tradeNo, line, commission} per record.
  Q_PROPERTY(QVariantList records READ records NOTIFY changed)
  Q_PROPERTY(int pageNumber READ pageNumber NOTIFY changed)
  Q_PROPERTY(bool pagerShown READ pagerShown NOTIFY changed)
  Q_PROPERTY(QString pageText READ pageText NOTIFY changed)
  Q_PROPERTY(bool previousEnabled READ previousEnabled NOTIFY changed)
  Q_PROPERTY(bool nextEnabled READ nextEnabled NOTIFY changed)

 public:
  struct Hooks {
    std::function<void(QString)> notice;  // default: the notice overlay
    // Default: the transfer dialog; the amount in cents, or none.
    std::function<QCoro::Task<std::optional<std::int64_t>>(std::int64_t balance)> openTransferDialog;
    // Default: the withdrawal sheet; the request, or none.
    std::function<QCoro::Task<std::optional<WithdrawalRequest>>(WithdrawConfig config)> openWithdrawalSheet;
    // Default: the session steps above.
    std::function<QCoro::Task<void>()> createCode;
    std::function<QCoro::Task<void>(std::string account, std::string method)> submitWithdrawal;
    std::function<QCoro::Task<void>(std::int64_t cents)> transfer;
    std::function<QCoro::Task<void>()> refresh;
  };

  explicit InvitePageState(QObject* parent = nullptr);
  InvitePageState(state::ProviderContainer& container, Hooks hooks, QObject* parent = nullptr);
  ~InvitePageState() override;

  const QString& view() const { return view_; }
  const QString& errorText() const { return errorText_; }
  QString accountBalanceText() const;
  QString commissionBalanceText() const;
  std::int64_t commissionBalance() const { return overview_ ? overview_->stat[4] : 0; }
  bool transferEnabled() const { return commissionBalance() >= 1; }
  bool withdrawEnabled() const;
  QString minimumWithdrawalText() const;
  bool withdrawConfigLoading() const;
  bool withdrawConfigFailed() const;
  QVariantList statistics() const;
  int selectedTab() const { return selectedTab_; }
  void selectTab(int tab);
  QString codesHeader() const;
  QVariantList codes() const;
  bool creatingCode() const { return creatingCode_; }
  QString recordsView() const;
  QString recordsHeader() const;
  QVariantList records() const;
  int pageNumber() const { return pageNumber_; }
  bool pagerShown() const;
  QString pageText() const;
  bool previousEnabled() const;
  bool nextEnabled() const;

  // The register link of a code, made from the current service configuration.
  Q_INVOKABLE QString registerLink(const QString& code) const;
  Q_INVOKABLE void copyLink(const QString& code);
  Q_INVOKABLE void copyText(const QString& text);
  Q_INVOKABLE void createCode();
  Q_INVOKABLE void retry();
  Q_INVOKABLE void retryWithdrawConfig();
  Q_INVOKABLE void retryRecords();
  Q_INVOKABLE void previousPage();
  Q_INVOKABLE void nextPage();
  Q_INVOKABLE void transfer();
  Q_INVOKABLE void withdraw();
  // The frame's Refresh: the page number stays.
  Q_INVOKABLE void hostRefresh();
  // Pull-to-refresh: back to page 1 first.
  Q_INVOKABLE void pullToRefresh();

  QCoro::Task<void> handleCreateInviteCode();
  QCoro::Task<void> handleWithdrawalRequest(WithdrawConfig config, std::int64_t commissionBalance);
  QCoro::Task<void> handleCommissionTransfer(std::int64_t commissionBalance);
  QCoro::Task<void> refreshInvitePage(bool resetPage);

 signals:
  void changed();

 private:
  void bind();
  void rebuild();
  void watchPage();
  void setPage(int page);
  std::optional<CommissionPage> shownPage() const;

  state::ProviderContainer* container_ = nullptr;
  Hooks hooks_;
  QString view_ = QStringLiteral("loading");
  QString errorText_;
  std::optional<InviteOverview> overview_;
  int selectedTab_ = 0;
  int pageNumber_ = 1;
  bool creatingCode_ = false;
  std::vector<state::Subscription> subscriptions_;
  std::optional<state::Subscription> pageSubscription_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  state::QueuedOnce rebuildSoon_{this, [this] { rebuild(); }};
};

// The transfer dialog's Confirm: the amount text's cents, or none (the dialog stays open).
class TransferDialogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString balanceLine READ balanceLine CONSTANT)

 public:
  explicit TransferDialogState(QObject* parent = nullptr) : QObject(parent) {}
  TransferDialogState(std::int64_t balance, QObject* parent = nullptr);
  QString balanceLine() const { return balanceLine_; }
  // The cents as a number, or undefined for text that is ignored.
  Q_INVOKABLE QVariant confirm(const QString& text) const;

 private:
  QString balanceLine_;
};

// The withdrawal sheet: its methods, the chosen one (the first at the start) and the submitted request.
class WithdrawalSheetState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QStringList methods READ methods CONSTANT)
  Q_PROPERTY(QString selectedMethod READ selectedMethod WRITE setSelectedMethod NOTIFY changed)

 public:
  explicit WithdrawalSheetState(QObject* parent = nullptr) : QObject(parent) {}
  WithdrawalSheetState(const WithdrawConfig& config, QObject* parent = nullptr);
  QStringList methods() const { return methods_; }
  QString selectedMethod() const { return selected_; }
  void setSelectedMethod(const QString& method);
  // {method, account} for a non-blank account, else undefined (the sheet stays).
  Q_INVOKABLE QVariant submit(const QString& account) const;

 signals:
  void changed();

 private:
  QStringList methods_;
  QString selected_;
};

}  // namespace tarvolen::account
