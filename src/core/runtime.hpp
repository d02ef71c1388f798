#pragma once
// The shared async runtime: one io_context run by a small pool of threads the
// app owns, a few io_contexts of one thread each, plus one pool for blocking
// file work. No module starts threads of its own; everything asynchronous
// runs here.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lv {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned io_threads = 4, unsigned blocking_threads = 4, unsigned pinned_threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return *io_; }
  // One of the io_contexts run by a single thread, in turn: for a busy
  // connection whose every step should stay on one core. On the shared pool
  // its strand hops between threads, and each hop costs a wake-up and cold
  // caches (an upload spent a third of its time on them). Their threads start
  // on the first call: most runs of the app never take a connection.
  asio::io_context& pinned_io();
  asio::thread_pool& blocking() { return blocking_; }
  // The "main" commands' executor: one thread of the runtime's own that runs
  // them one after another, in the order they were posted, so their file
  // work never holds up a door's own thread (the window's event loop,
  // serve's message loop).
  using Serial = asio::thread_pool::executor_type;
  Serial serial() { return serial_.get_executor(); }

  // Stops the io_context and joins its threads and the blocking pool; the
  // io_context and its pending handlers stay until shutdown(). Idempotent.
  // The at_stop() hooks run first, once, while the threads still run.
  void stop();

  // Runs `hook` at the start of stop(): for a service held beyond the
  // commands that must let go of its sockets and timers first.
  void at_stop(std::function<void()> hook);

  // stop(), then destroys the io_contexts with the handlers that never ran,
  // while the objects they refer to still exist; idempotent.
  void shutdown();

 private:
  // An io_context whose services can be shut down (their pending handlers
  // destroyed) apart from being destroyed: with several contexts a handler
  // of one may hold a socket or timer of another.
  class Context : public asio::io_context {
   public:
    using asio::io_context::io_context;
    using asio::execution_context::destroy;
    using asio::execution_context::shutdown;
  };

  std::unique_ptr<Context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  asio::thread_pool blocking_;
  asio::thread_pool serial_{1};
  std::vector<std::thread> threads_;
  std::vector<std::unique_ptr<Context>> pinned_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> pinned_guards_;
  std::atomic<std::size_t> next_pinned_{0};
  std::mutex pinned_mu_;
  std::vector<std::thread> pinned_threads_;  // guarded by pinned_mu_
  bool pinned_stopped_ = false;              // guarded by pinned_mu_
  bool stopped_ = false;
  bool destroyed_ = false;
  std::mutex hooks_mu_;
  std::vector<std::function<void()>> hooks_;
};

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with the result (or the exception). The coroutine itself hops between the
// two executors, so `f` lives in this frame only and is destroyed once.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(Runtime& rt, F f) {
  using R = std::invoke_result_t<F&>;
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(rt.blocking().get_executor(), asio::use_awaitable));
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    try {
      f();
    } catch (...) {
      failure = std::current_exception();
    }
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    try {
      result.emplace(f());
    } catch (...) {
      failure = std::current_exception();
    }
    co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace lv
