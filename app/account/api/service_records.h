// The service screens' records: invitations and commission, withdrawal settings, support tickets, knowledge
// articles and the traffic log. Amounts are integer cents, traffic in bytes; times are absent when the panel gives
// none. Announcements (PanelNotice) live with the account records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QDateTime>

namespace tarvolen::account {

struct InviteCode {
  std::string code;
  std::optional<QDateTime> createdAt;
  friend bool operator==(const InviteCode&, const InviteCode&) = default;
};

// stat: 0 invited users, 1 confirmed commission, 2 pending commission, 3 commission rate in percent, 4 the
// commission balance that can be withdrawn or transferred.
struct InviteOverview {
  std::array<std::int64_t, 5> stat{};
  std::vector<InviteCode> codes;
  friend bool operator==(const InviteOverview&, const InviteOverview&) = default;
};

struct CommissionRecord {
  std::string tradeNo;
  std::int64_t orderAmount = 0;
  std::int64_t getAmount = 0;  // the commission earned
  std::optional<QDateTime> createdAt;
  friend bool operator==(const CommissionRecord&, const CommissionRecord&) = default;
};

struct CommissionPage {
  std::vector<CommissionRecord> items;
  std::int64_t total = 0;  // records on all pages
  std::int64_t current = 1;
  std::int64_t pageSize = 10;
  friend bool operator==(const CommissionPage&, const CommissionPage&) = default;
};

inline constexpr std::int64_t kWithdrawMinimumAmount = 20000;

struct WithdrawConfig {
  bool withdrawEnabled = false;
  std::vector<std::string> methods;
  std::int64_t minimumAmount = 0;
  friend bool operator==(const WithdrawConfig&, const WithdrawConfig&) = default;
};

struct TicketMessage {
  std::string userId;
  std::string message;
  bool isMe = false;
  std::optional<QDateTime> createdAt;
  friend bool operator==(const TicketMessage&, const TicketMessage&) = default;
};

struct SupportTicket {
  std::int64_t id = 0;
  std::string subject;
  bool statusFlag = false;       // closed
  bool replyStatusFlag = false;  // awaiting the user's reply
  std::optional<QDateTime> createdAt;
  std::vector<TicketMessage> messages;
  friend bool operator==(const SupportTicket&, const SupportTicket&) = default;
};

struct KnowledgeArticle {
  std::int64_t id = 0;
  std::string category;
  std::string title;
  std::string body;
  friend bool operator==(const KnowledgeArticle&, const KnowledgeArticle&) = default;
};

// One record of billed traffic: the counts after the node's rate was applied.
struct TrafficLogEntry {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  double serverRate = 1.0;
  std::optional<QDateTime> recordAt;
  friend bool operator==(const TrafficLogEntry&, const TrafficLogEntry&) = default;
};

}  // namespace tarvolen::account
