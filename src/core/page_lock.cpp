#include "core/page_lock.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "core/fd.hpp"
#include "core/file_lock.hpp"
#include "core/json.hpp"

namespace lv {

namespace fs = std::filesystem;
using asio::use_awaitable;
using Local = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSocketName = ".page.sock";
// A request or an answer on the socket: one short JSON line.
constexpr std::size_t kMaxLine = 256;
constexpr auto kPoll = std::chrono::milliseconds(10);
// How long an asker may take to say what it wants.
constexpr auto kRequestTime = std::chrono::seconds(1);

}  // namespace

struct PageLock::State : std::enable_shared_from_this<State> {
  // One thing the lock does at a time, in the order asked: a page of this
  // process takes the data directory, or another process's page asks for it.
  struct Op {
    bool yield = false;
    std::shared_ptr<Page> page;
    std::string id;
    std::function<void()> ready;
    std::string by;                          // yield: the asker's door
    std::shared_ptr<Local::socket> asker;    // yield: closed once it has let go
  };

  State(Runtime& r, fs::path d, std::string own_door)
      : rt(r), strand(asio::make_strand(r.io())), dir(std::move(d)), door(std::move(own_door)) {
    if (!dir.empty()) dir_fd.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }

  Runtime& rt;
  asio::strand<asio::io_context::executor_type> strand;
  const fs::path dir;
  const std::string door;
  Fd dir_fd;  // names the socket when its path is too long for an address

  // On the strand:
  std::deque<Op> queue;
  bool running = false;
  std::shared_ptr<Page> holder;
  std::string holder_id;
  std::unique_ptr<FileLock> held;  // the flock, while a page of this process holds it
  std::shared_ptr<Local::acceptor> acceptor;

  // The socket's address; false when it has none.
  bool address(sockaddr_un& addr) const {
    std::string path = (dir / kSocketName).string();
    if (path.size() >= sizeof(addr.sun_path) && dir_fd) {
      path = "/proc/self/fd/" + std::to_string(dir_fd.get()) + "/" + kSocketName;
    }
    if (dir.empty() || path.size() >= sizeof(addr.sun_path)) return false;
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
  }

  void enqueue(Op op) {
    queue.push_back(std::move(op));
    if (running) return;
    running = true;
    asio::co_spawn(strand, run(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> run(std::shared_ptr<State> self) {
    while (!self->queue.empty()) {
      Op op = std::move(self->queue.front());
      self->queue.pop_front();
      if (op.yield) {
        co_await self->yield_to(op);
      } else {
        co_await self->take(op);
      }
    }
    self->running = false;
    if (!self->holder || self->holder->gone_) self->free();
  }

  // Nobody of this process holds the data directory any more.
  void free() {
    holder.reset();
    holder_id.clear();
    if (acceptor) {
      boost::system::error_code ignored;
      acceptor->close(ignored);
      acceptor.reset();
    }
    held.reset();
  }

  asio::awaitable<void> wait_gone(const std::shared_ptr<Page>& page, std::chrono::milliseconds time) {
    asio::steady_timer pause(strand);
    const auto until = Clock::now() + time;
    while (!page->gone_ && Clock::now() < until) {
      pause.expires_after(kPoll);
      co_await pause.async_wait(asio::as_tuple(use_awaitable));
    }
  }

  // The page of this process that holds the data directory writes what it
  // holds and lets go, or is stopped when its time is up.
  asio::awaitable<void> hand_over(const std::string& by) {
    std::shared_ptr<Page> old = std::move(holder);
    holder_id.clear();
    if (!old || old->gone_) co_return;
    old->hand_over(by);
    co_await wait_gone(old, kHandOverTime);
    if (old->gone_) co_return;
    old->stop();
    co_await wait_gone(old, kHandOverTime);
  }

  asio::awaitable<void> take(Op& op) {
    if (holder != op.page) {
      co_await hand_over(door);
      if (!held && !dir.empty()) co_await ask_holder();
      holder = op.page;
      holder_id = op.id;
    }
    try {
      op.ready();
    } catch (const std::exception&) {
    }
  }

  asio::awaitable<void> yield_to(Op& op) {
    if (!held) co_return;  // given up already: the asker finds the lock free
    co_await hand_over(op.by);
    // What the page's last messages started among the main commands has run
    // before another process may read the stores.
    co_await asio::post(asio::bind_executor(rt.serial(), use_awaitable));
    co_await asio::post(asio::bind_executor(strand, use_awaitable));
    free();
  }

  // Until the flock is ours: the holder in another process is asked, and
  // asked again when it ended the talk without the lock coming free (a
  // third page took it meanwhile). A holder that never lets go is waited
  // for only so long; without any lock to be had, the pages of this process
  // go on alone, as they would without a data directory.
  asio::awaitable<void> ask_holder() {
    const auto until = Clock::now() + kAskTime;
    Fd talk;
    std::string heard;
    asio::steady_timer pause(strand);
    for (;;) {
      std::error_code error;
      held = FileLock::try_take(dir / "page", &error);
      if (held) {
        listen();
        co_return;
      }
      if (error) co_return;
      if (!talk) {
        talk = ask();
      } else if (ended(talk, heard)) {
        talk.reset();
      }
      if (Clock::now() >= until) {
        std::fprintf(stderr, "数据目录仍由另一个页面占着（%s），不再等它放开：%s\n",
                     heard.empty() ? "它没有回答" : heard.c_str(), dir.c_str());
        co_return;
      }
      pause.expires_after(kPoll);
      co_await pause.async_wait(asio::as_tuple(use_awaitable));
    }
  }

  // A connection to the holder's socket that has asked it to hand over.
  Fd ask() const {
    sockaddr_un addr{};
    if (!address(addr)) return {};
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {};
    const std::string line = dump_compact(json{{"by", door}}) + "\n";
    if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return {};
    return fd;
  }

  // Whether the holder has closed the talk; what it said of itself lands in `heard`.
  static bool ended(const Fd& talk, std::string& heard) {
    char buf[kMaxLine];
    const ssize_t n = ::recv(talk.get(), buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) {
      if (heard.size() < kMaxLine) heard.append(buf, std::min(static_cast<std::size_t>(n), kMaxLine - heard.size()));
      while (!heard.empty() && (heard.back() == '\n' || heard.back() == '\r')) heard.pop_back();
      return false;
    }
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  // Where newer pages ask this process, once it holds the flock. Only a
  // socket is removed from the name: a stale one of a holder that ended.
  void listen() {
    sockaddr_un addr{};
    if (!address(addr)) return;
    struct stat st {};
    if (::lstat(addr.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(addr.sun_path);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd.get(), 8) != 0) {
      std::fprintf(stderr, "数据目录的页面锁没有地方收请求：%s\n", std::strerror(errno));
      return;
    }
    ::chmod(addr.sun_path, 0600);
    auto a = std::make_shared<Local::acceptor>(strand);
    boost::system::error_code ec;
    a->assign(Local(), fd.release(), ec);
    if (ec) return;
    acceptor = a;
    asio::co_spawn(strand, accept_loop(shared_from_this(), a), asio::detached);
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> self, std::shared_ptr<Local::acceptor> a) {
    for (;;) {
      auto sock = std::make_shared<Local::socket>(self->strand);
      auto [ec] = co_await a->async_accept(*sock, asio::as_tuple(use_awaitable));
      if (ec) {
        if (!a->is_open() || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      asio::co_spawn(self->strand, answer(self, sock), asio::detached);
    }
  }

  // A newer page of another process asks: by the same user only, in one short
  // line ({"by":"window"} or {"by":"tab"}), answered with who holds it.
  static asio::awaitable<void> answer(std::shared_ptr<State> self, std::shared_ptr<Local::socket> sock) {
    ucred peer{};
    socklen_t len = sizeof(peer);
    if (::getsockopt(sock->native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
      co_return;
    }
    asio::steady_timer limit(self->strand);
    limit.expires_after(kRequestTime);
    limit.async_wait([sock](boost::system::error_code ec) {
      if (!ec) sock->close(ec);
    });
    std::string line;
    auto [ec, n] = co_await asio::async_read_until(*sock, asio::dynamic_buffer(line, kMaxLine), '\n',
                                                   asio::as_tuple(use_awaitable));
    limit.cancel();
    if (ec) co_return;
    std::string by = "tab";
    try {
      const json m = json::parse(line.substr(0, n));
      if (m.is_object() && m.value("by", "") == "window") by = "window";
    } catch (const json::exception&) {
    }
    const std::string me =
        dump_compact(json{{"pid", ::getpid()}, {"door", self->door}, {"page", self->holder_id}}) + "\n";
    co_await asio::async_write(*sock, asio::buffer(me), asio::as_tuple(use_awaitable));
    Op op;
    op.yield = true;
    op.by = by;
    op.asker = sock;
    self->enqueue(std::move(op));
  }
};

PageLock::PageLock(Runtime& rt, std::filesystem::path dir, std::string door)
    : state_(std::make_shared<State>(rt, std::move(dir), std::move(door))) {
  // The lock goes with the process's other sockets at its end, while the
  // runtime's threads still run.
  rt.at_stop([weak = std::weak_ptr<State>(state_)] {
    auto s = weak.lock();
    if (!s) return;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> freed = done->get_future();
    asio::post(s->strand, [s, done] {
      s->queue.clear();
      s->free();
      done->set_value();
    });
    freed.wait_for(std::chrono::seconds(1));
  });
}

PageLock::~PageLock() = default;

void PageLock::take(std::shared_ptr<Page> page, std::string id, std::function<void()> ready) {
  State::Op op;
  op.page = std::move(page);
  op.id = std::move(id);
  op.ready = std::move(ready);
  asio::post(state_->strand, [s = state_, op = std::move(op)]() mutable { s->enqueue(std::move(op)); });
}

void PageLock::let_go(const std::shared_ptr<Page>& page) {
  if (!page) return;
  page->gone_ = true;
  asio::post(state_->strand, [s = state_, page] {
    if (!s->running && s->holder == page) s->free();
  });
}

}  // namespace lv
