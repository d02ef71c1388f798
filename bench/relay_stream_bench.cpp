// Throughput and latency of relay_stream against a plain curl client reading
// the same loopback SSE stream. Run by hand (bench/relay_stream_bench.sh);
// never part of the tests.
//
// Two runs per client:
//   flood  - the server writes 100,000 small events as fast as it can;
//            events per second at the consumer.
//   paced  - 2,000 events one every 500 us; the time from the server's write
//            to the consumer's receipt of each event (median, p99).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/context.hpp"
#include "bridge/dispatcher.hpp"
#include "platform/credentials.hpp"
#include "relay/channel.hpp"
#include "relay/commands.hpp"

using namespace lv;
using Clock = std::chrono::steady_clock;

namespace {

// Server and consumers read this one steady clock in the same process, curl's lines included, so a
// difference of two readings is a real delay.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Mode {
  int events;
  std::chrono::microseconds gap;  // zero: flood
};

// One connection per run: the head, then the events, then close.
class SseServer {
 public:
  // Binding to port 0 lets the kernel pick a free port, which getsockname reads back for url().
  // The socket listens before the thread starts, so a client may connect before accept is reached.
  explicit SseServer(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve_one(); });
  }
  // The join returns only after serve_one has taken a connection and finished, so each server
  // needs a client that connects and later closes.
  ~SseServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve_one() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // Without this, Nagle's algorithm could hold a small paced event back until the one before it
    // is acknowledged, and that wait would count as latency.
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req;
    char buf[4096];
    // The blank line may arrive split over two reads, so the whole text so far is searched, not
    // just the last piece.
    while (req.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    // A request body (JSON) may follow; it is small and ignored.
    send_all(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    std::string out;
    for (int i = 0; i < mode_.events; ++i) {
      // The stamp is taken as the event is built. In a flood it then waits in the batch, so only
      // the paced latencies are worth printing.
      out += "data: {\"i\":" + std::to_string(i) + ",\"t\":" + std::to_string(now_ns()) + "}\n\n";
      if (mode_.gap.count() > 0) {
        send_all(c, out);
        out.clear();
        const auto until = Clock::now() + mode_.gap;
        // Spins, since a sleep could overshoot a gap this short. The gap starts after the send, so
        // 2,000 events at 500 us take at least one second.
        while (Clock::now() < until) {
        }
      } else if (out.size() >= 16384) {
        send_all(c, out);
        out.clear();
      }
    }
    // Sends the last flood batch below 16,384 bytes; after a paced run the text is empty and
    // nothing is sent.
    send_all(c, out);
    ::shutdown(c, SHUT_WR);
    // Reads until the client closes. Closing with request bytes still unread could reset the
    // connection and lose events still on their way.
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  }
  // Loops because send may take only part of the text. MSG_NOSIGNAL turns a closed peer into an
  // error return instead of a SIGPIPE; the rest is then dropped and shows as a lower event count.
  static void send_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  Mode mode_;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

struct Result {
  int events = 0;
  double seconds = 0;
  std::vector<double> latency_us;
};

// Searching for the key lets the same code take the relay's payload and curl's whole "data:" line.
// With "t":5000000 and receipt at 5250000 ns, atoll stops at the brace and 250.0 us is stored.
void note(Result& r, std::string_view data, long long received) {
  ++r.events;
  const auto t = data.find("\"t\":");
  if (t != std::string_view::npos) {
    r.latency_us.push_back(static_cast<double>(received - std::atoll(std::string(data.substr(t + 4)).c_str())) / 1000.0);
  }
}

// Holds a reference to the caller's Result and writes it without a lock, so through_relay touches
// the result only after the reply has come.
class CountingChannel : public Channel {
 public:
  explicit CountingChannel(Result& r) : r_(r) {}
  void send(const json& m) override {
    if (m["type"] == "data") note(r_, m["data"].get_ref<const std::string&>(), now_ns());
  }

 private:
  Result& r_;
};

// An empty string stands for success. A promise takes one value, so a second answer would throw.
class WaitReply : public Reply {
 public:
  void resolve(const json&) override { p.set_value(""); }
  void reject(const std::string& t) override { p.set_value(t); }
  std::promise<std::string> p;
};

using lv::bench::NoEvents;
using lv::bench::NoShell;

// The server comes first because the channel's base URL needs its port, which differs from run to
// run; the config is therefore written anew each time.
Result through_relay(Dispatcher& d, Mode mode) {
  SseServer server(mode);
  ChannelConfig c;
  c.base_url = server.url();
  write_channel_config(c);
  Result r;
  auto reply = std::make_shared<WaitReply>();
  auto done = reply->p.get_future();
  auto channel = std::make_shared<CountingChannel>(r);
  const json args = {{"requestId", "bench"}, {"method", "POST"}, {"path", "/chat/completions"}, {"body", {{"stream", true}}}};
  const auto start = Clock::now();
  // Whatever channel the command asks for, it gets the counting one.
  d.dispatch_or_reject(Invocation{"relay_stream", parse_json_tracking_duplicates(args.dump()), reply,
                                  [channel](std::string_view, const json*) -> ChannelPtr { return channel; }});
  const std::string failure = done.get();
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!failure.empty()) std::cerr << "relay_stream failed: " << failure << "\n";
  return r;
}

// Sends a like POST to the same path. The -N option stops curl buffering its output, which would
// otherwise delay paced events in the pipe. The time includes starting the shell and curl.
Result through_curl(Mode mode) {
  SseServer server(mode);
  const std::string cmd = "curl -sN -X POST -H 'Accept: text/event-stream' -H 'Authorization: Bearer bench' "
                          "-H 'Content-Type: application/json' --data '{\"stream\":true}' " +
                          server.url() + "/chat/completions";
  Result r;
  const auto start = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  // getline reuses and grows one buffer, freed after the loop. The blank lines between events fail
  // the prefix test and are not counted.
  while ((n = ::getline(&line, &cap, p)) > 0) {
    std::string_view l(line, static_cast<std::size_t>(n));
    if (l.starts_with("data:")) note(r, l, now_ns());
  }
  std::free(line);
  ::pclose(p);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

// Rounds the rank down: for 2,000 samples, 0.99 * 1999 = 1979.01 gives index 1979. No samples give
// 0.
double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("lumavesta-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("LUMAVESTA_DATA_DIR", dir.c_str(), 1);
  ::setenv("LUMAVESTA_CREDENTIALS", "memory", 1);
  // The environment is set before this first call that might read it, and before any thread of
  // this program starts, as setenv is unsafe beside getenv in another thread.
  write_secret(kRelayEntry, "sk-bench");

  Runtime runtime;
  NoEvents events;
  NoShell shell;
  AppContext ctx(runtime, events, shell);
  Dispatcher d(ctx);
  register_relay_commands(d);

  const Mode flood{100000, std::chrono::microseconds(0)};
  const Mode paced{2000, std::chrono::microseconds(500)};
  // The result is dropped, so first-use costs stay out of the measured runs.
  through_relay(d, Mode{1000, std::chrono::microseconds(0)});  // warm-up

  // The runs follow one another, so the two clients never compete for the processor.
  const Result rf = through_relay(d, flood);
  const Result cf = through_curl(flood);
  const Result rp = through_relay(d, paced);
  const Result cp = through_curl(paced);

  auto rate = [](const Result& r) { return r.events / r.seconds; };
  std::printf("flood (%d events)\n", flood.events);
  std::printf("  relay_stream: %7d events in %.3f s = %10.0f events/s\n", rf.events, rf.seconds, rate(rf));
  std::printf("  curl        : %7d events in %.3f s = %10.0f events/s\n", cf.events, cf.seconds, rate(cf));
  std::printf("  throughput ratio relay/curl: %.2f\n", rate(rf) / rate(cf));
  std::printf("paced (%d events, one per %lld us): server write -> consumer\n", paced.events,
              static_cast<long long>(paced.gap.count()));
  std::printf("  relay_stream: median %8.1f us  p99 %8.1f us\n", percentile(rp.latency_us, 0.5), percentile(rp.latency_us, 0.99));
  std::printf("  curl        : median %8.1f us  p99 %8.1f us\n", percentile(cp.latency_us, 0.5), percentile(cp.latency_us, 0.99));
  std::printf("  added median latency per event: %.1f us (ratio %.2f)\n",
              percentile(rp.latency_us, 0.5) - percentile(cp.latency_us, 0.5),
              percentile(rp.latency_us, 0.5) / percentile(cp.latency_us, 0.5));
  // The runtime stops before its data folder is removed.
  runtime.shutdown();
  std::filesystem::remove_all(dir);
  // Lost events in either flood fail the run; the paced counts do not affect the exit status.
  return rf.events == flood.events && cf.events == flood.events ? 0 : 1;
}
