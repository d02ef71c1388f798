#pragma once
// The shared async runtime: one io_context run by a small pool of threads the
// app owns, plus one pool for blocking file work. No module starts threads of
// its own; everything asynchronous runs here.
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lv {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(unsigned io_threads = 4, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return *io_; }
  asio::thread_pool& blocking() { return blocking_; }

  // Stops the io_context and joins its threads and the blocking pool; the
  // io_context and its pending handlers stay until shutdown(). Idempotent.
  void stop();

  // stop(), then destroys the io_context with the handlers that never ran,
  // while the objects they refer to still exist; idempotent.
  void shutdown();

 private:
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
  bool destroyed_ = false;
};

// Runs `f` on the blocking pool and resumes the caller on its own executor
// with the result (or the exception).
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(Runtime& rt, F f) {
  using R = std::invoke_result_t<F>;
  co_return co_await asio::co_spawn(
      rt.blocking().get_executor(),
      [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

}  // namespace lv
