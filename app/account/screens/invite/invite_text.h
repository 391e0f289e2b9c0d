// The invitation page's rules as plain functions: a code's register link, the commission pager, the money
// buttons' enabled state, and the transfer amount typed by the user.
#pragma once

#include <cstdint>
#include <optional>

#include <QString>

#include "app/account/panel_records.h"

namespace tarvolen::account {

// The code as a query component (UTF-8, unreserved characters kept, a space as "+", every other byte "%XX").
QString encodeInviteCode(const QString& code);
// The configured invite link directly followed by the encoded code; else the web base (or the API base), then
// "/#/register?code=" and the encoded code; "" without any base.
QString buildRegisterLink(const ServiceConfig& config, const QString& code);

struct CommissionPager {
  int pageCount = 1;
  bool hasNext = false;
  bool hasPrevious = false;
  bool shown = false;  // only past page 1 or with a next page
};
CommissionPager commissionPager(std::int64_t total, int current, int pageSize, int itemCount);

// The transfer dialog's amount in cents: a decimal number in currency units (sign, digits, point and fraction,
// exponent; no comma), above 0 and finite, times 100 rounded halves away from zero. None for anything else,
// also when the cents do not fit 64 bits.
std::optional<std::int64_t> parseTransferAmount(const QString& text);

// The withdrawal button: a loaded configuration that allows withdrawals and a balance of at least one cent and
// at least the minimum.
bool canWithdraw(bool configLoaded, bool withdrawEnabled, std::int64_t minimumAmount, std::int64_t balance);

}  // namespace tarvolen::account
