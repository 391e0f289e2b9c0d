// The write behind an optimistic change of a profile's rule list (added or custom): a failure puts the list from
// before back while its notifier is live, and its text goes to `failed`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>
#include <QVariant>

#include "app/database/db_error.h"
#include "app/models/profile.h"
#include "app/state/container/async_value.h"

namespace tarvolen::editors {

using RuleWriteFailed = std::function<void(const std::string&)>;

// The pages' profileId property as QML sets it (a number or its text): false when it is not a number or names the
// profile already shown, else it is taken into `current`.
inline bool takeProfileId(const QVariant& id, std::int64_t& current) {
  bool ok = false;
  const qlonglong v = id.toString().toLongLong(&ok);
  if (!ok || v == current) return false;
  current = v;
  return true;
}

template <class N, class T>
void startRuleListWrite(std::weak_ptr<N> weak, std::vector<models::Rule> previous,
                        QCoro::Task<database::DbResult<T>> write, RuleWriteFailed failed) {
  auto run = [](std::weak_ptr<N> weak, std::vector<models::Rule> previous, QCoro::Task<database::DbResult<T>> write,
                RuleWriteFailed failed) -> QCoro::Task<void> {
    auto r = co_await std::move(write);
    if (r) co_return;
    if (auto me = weak.lock(); me && me->isLive())
      me->setState(state::AsyncValue<models::List<models::Rule>>::data(models::List<models::Rule>(previous)));
    if (failed) failed(r.error().message);
  };
  auto task = run(std::move(weak), std::move(previous), std::move(write), std::move(failed));
  static_cast<void>(task);
}

}  // namespace tarvolen::editors
