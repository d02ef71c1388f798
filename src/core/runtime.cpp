#include "core/runtime.hpp"

#include <algorithm>

namespace lv {

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads, unsigned pinned_threads)
    : io_(std::make_unique<Context>()), blocking_(blocking_threads) {
  guard_.emplace(asio::make_work_guard(*io_));
  threads_.reserve(io_threads);
  for (unsigned i = 0; i < io_threads; ++i) {
    threads_.emplace_back([this] { io_->run(); });
  }
  for (unsigned i = 0; i < std::max(pinned_threads, 1u); ++i) {
    pinned_guards_.push_back(asio::make_work_guard(*pinned_.emplace_back(std::make_unique<Context>(1))));
  }
}

asio::io_context& Runtime::pinned_io() {
  {
    std::lock_guard lock(pinned_mu_);
    if (pinned_threads_.empty() && !pinned_stopped_) {
      for (auto& ctx : pinned_) pinned_threads_.emplace_back([c = ctx.get()] { c->run(); });
    }
  }
  return *pinned_[next_pinned_++ % pinned_.size()];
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
  std::vector<std::thread> pinned_threads;
  {
    std::lock_guard lock(pinned_mu_);
    pinned_stopped_ = true;
    pinned_threads.swap(pinned_threads_);
  }
  pinned_guards_.clear();
  for (auto& ctx : pinned_) ctx->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  for (auto& t : pinned_threads) t.join();
  serial_.stop();
  serial_.join();
  blocking_.stop();
  blocking_.join();
}

void Runtime::shutdown() {
  stop();
  if (destroyed_) return;
  destroyed_ = true;
  // The contexts' handlers that never ran refer across them: a pinned
  // context's handler may hold the last reference to a service whose sockets
  // live on the shared one, and the LAN server's pending accept on the
  // shared context holds a socket of a pinned one. So no context goes before
  // every context has destroyed those handlers while all services stand; a
  // handler destroyed then may post another, which the second round takes.
  for (int round = 0; round < 2; ++round) {
    io_->shutdown();
    for (auto& ctx : pinned_) ctx->shutdown();
  }
  io_->destroy();
  for (auto& ctx : pinned_) ctx->destroy();
  pinned_.clear();
  io_.reset();
}

}  // namespace lv
