// First-of waits: race an operation against a timer, a context or another operation; the loser is cancelled
// and waited for. The operands run on the calling task's strand (see the rule in runtime.h); a caller found on
// the bare pool is moved onto a fresh strand for the race.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <type_traits>
#include <variant>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/context.h"
#include "korvel/common/base/error.h"
#include "korvel/common/base/runtime.h"

namespace korvel {

// Runs op on the current strand, or on a new strand when the caller runs on none. Cancellation of the caller
// reaches op through the strand.
template <class T>
boost::asio::awaitable<T> OnStrand(boost::asio::awaitable<T> op) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (runtime::IsStrand(ex)) co_return co_await std::move(op);
  co_return co_await boost::asio::co_spawn(runtime::Strand(), std::move(op), boost::asio::use_awaitable);
}

// The result of whichever of a and b finishes first (index 0 or 1; a void operand gives std::monostate); the
// other is cancelled and has ended when this returns.
template <class A, class B>
auto FirstOf(boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) {
  using boost::asio::experimental::awaitable_operators::operator||;
  return OnStrand(std::move(a) || std::move(b));
}

namespace detail {
template <class B>
using RaceValue = std::conditional_t<std::is_void_v<B>, std::monostate, B>;

template <class T>
boost::asio::awaitable<Result<>> sendNoting(Chan<T> ch, T v, std::shared_ptr<bool> delivered) {
  auto r = co_await ch.Send(std::move(v));
  if (r) *delivered = true;
  co_return r;
}
}  // namespace detail

// Sends v on ch unless `other` finishes first. A value a receiver took counts as sent whatever else finished:
// index 0 holds the send's result then (and when the send failed first); index 1 holds other's result only
// when v was not delivered (it is dropped).
template <class T, class B>
boost::asio::awaitable<std::variant<Result<>, detail::RaceValue<B>>> FirstOfSend(Chan<T> ch, T v,
                                                                                 boost::asio::awaitable<B> other) {
  // Written by the send on this strand, read once both operands have ended.
  auto delivered = std::make_shared<bool>(false);
  auto r = co_await FirstOf(detail::sendNoting(std::move(ch), std::move(v), delivered), std::move(other));
  if (*delivered) co_return std::variant<Result<>, detail::RaceValue<B>>(std::in_place_index<0>, Result<>{});
  co_return std::move(r);
}

// Waits for d, then returns true; false when the wait was cancelled.
inline boost::asio::awaitable<bool> Sleep(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

// Runs op; when it has not finished after `timeout` it is cancelled and the result is ErrTimeout.
template <class T>
boost::asio::awaitable<Result<T>> WithTimeout(boost::asio::awaitable<Result<T>> op,
                                              std::chrono::steady_clock::duration timeout) {
  auto r = co_await FirstOf(std::move(op), Sleep(timeout));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Fail(ErrTimeout());
}

// Runs op until it finishes or ctx ends; in the latter case op is cancelled and the result is ctx's error.
template <class T>
boost::asio::awaitable<Result<T>> WithContext(boost::asio::awaitable<Result<T>> op, ContextPtr ctx) {
  if (ctx->Done()) co_return Fail(ctx->Err());
  // The root context never ends: racing it would only cost a wait registration per operation.
  if (ctx == Context::Background()) co_return co_await std::move(op);
  auto r = co_await FirstOf(std::move(op), ctx->Wait());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Fail(ctx->Err() ? ctx->Err() : ErrCanceled());
}

}  // namespace korvel
