#pragma once
// Runs a coroutine on the runtime and waits for its result on the calling
// (test) thread; exceptions propagate.
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"

namespace lv::test {

template <class T>
T run_sync(Runtime& rt, boost::asio::awaitable<T> task) {
  auto fut = boost::asio::co_spawn(rt.io(), std::move(task), boost::asio::use_future);
  return fut.get();
}

}  // namespace lv::test
