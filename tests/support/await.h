// Running kernel coroutines from plain test bodies, each on a strand of its own: await blocks for the result,
// start hands back its future.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "korvel/common/base/runtime.h"

namespace testsupport {

template <class T>
T await(boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(korvel::runtime::Strand(), std::move(a), boost::asio::use_future).get();
}

template <class T>
std::future<T> start(boost::asio::awaitable<T> a) {
  return boost::asio::co_spawn(korvel::runtime::Strand(), std::move(a), boost::asio::use_future);
}

}  // namespace testsupport
