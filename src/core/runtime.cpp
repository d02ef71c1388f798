#include "core/runtime.hpp"

namespace lv {

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : io_(std::make_unique<asio::io_context>()), blocking_(blocking_threads) {
  guard_.emplace(asio::make_work_guard(*io_));
  threads_.reserve(io_threads);
  for (unsigned i = 0; i < io_threads; ++i) {
    threads_.emplace_back([this] { io_->run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::at_stop(std::function<void()> hook) {
  std::lock_guard lock(hooks_mu_);
  hooks_.push_back(std::move(hook));
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(hooks_mu_);
    hooks.swap(hooks_);
  }
  for (auto& hook : hooks) hook();
  guard_.reset();
  io_->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  serial_.stop();
  serial_.join();
  blocking_.stop();
  blocking_.join();
}

void Runtime::shutdown() {
  stop();
  if (destroyed_) return;
  destroyed_ = true;
  io_.reset();
}

}  // namespace lv
