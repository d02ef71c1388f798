#pragma once
// A LAN server on 127.0.0.1 with a port of the system's choice, for tests.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lan/server.hpp"
#include "lan/tls.hpp"
#include "support/child_process.hpp"

namespace lv::lan::test {

inline ServerOptions loopback_options() {
  ServerOptions o;
  o.address = boost::asio::ip::make_address("127.0.0.1");
  o.port = 0;
  return o;
}

class RunningServer {
 public:
  RunningServer(Runtime& rt, std::shared_ptr<const Router> router, Identity id = make_identity(),
                ServerOptions options = loopback_options())
      : identity_(std::move(id)) {
    auto listening = std::make_shared<std::promise<std::uint16_t>>();
    auto ready = listening->get_future();
    options.on_listening = [listening](const tcp::endpoint& ep) { listening->set_value(ep.port()); };
    done_ = boost::asio::co_spawn(rt.io(),
                                  start_server(rt, identity_.cert_pem, identity_.key_pem, std::move(router), handle,
                                               std::move(options)),
                                  boost::asio::use_future);
    // Either it listens, or it ends with its error.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) {
        port_ = ready.get();
        return;
      }
      if (done_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return;
    }
    throw std::runtime_error("the server neither listened nor ended");
  }
  ~RunningServer() {
    handle.stop();
    if (done_.valid()) done_.wait_for(std::chrono::seconds(20));
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& target) const {
    return "https://127.0.0.1:" + std::to_string(port_) + target;
  }
  const Identity& identity() const { return identity_; }

  // Waits for start_server's outcome (after a stop: nullopt).
  std::optional<ServerError> outcome(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    if (done_.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("the server did not end");
    return done_.get();
  }

  ServerHandle handle;

 private:
  Identity identity_;
  std::future<std::optional<ServerError>> done_;
  std::uint16_t port_ = 0;
};

// Runs curl against a LAN server (its certificate is self-signed) and gives
// what it printed; `-w` formats go last. HTTP/1.1 unless `args` ask for
// HTTP/2 ("--http2", "--http2-prior-knowledge").
inline std::string curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sk", "--noproxy", "*", "--max-time", "60", "--http1.1"};
  argv.insert(argv.end(), args.begin(), args.end());
  return lv::test::run_to_end(argv).out;
}

// Debian's Python (scripts/install-deps), standard library only: it stands
// in for peers of other makes and for clients that misbehave.
inline constexpr const char* kPython = "/usr/bin/python3";

// Runs a Python script with arguments and gives its standard output.
inline std::string python(const std::string& script, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {kPython, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return lv::test::run_to_end(argv).out;
}

}  // namespace lv::lan::test
