/*
 * Finds other devices by UDP multicast and lets them find this one. rebind_discovery builds a
 * socket and swaps it into the runtime; discovery_loop fetches the current binding anew each
 * round, announces on a fixed beat and passes what it receives to on_announce. The binding is
 * shared, so a coroutine holds its own pointer to it while in use. Replacing it closes the old
 * socket on the strand, which ends a receive still waiting there.
 */
#include "lan/discovery.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "core/errors.hpp"
#include "core/fd.hpp"
#include "lan/mdns.hpp"
#include "lan/peers.hpp"

namespace lv::lan {

namespace {

using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using boost::asio::ip::udp;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr auto kTick = 2s;

const boost::asio::ip::address_v4& group() {
  static const auto g = boost::asio::ip::make_address_v4(kMulticastGroup);
  return g;
}

}  // namespace

std::vector<std::string> Discovery::ips() const {
  std::vector<std::string> out;
  for (const LanAddress& a : addresses) out.push_back(a.ip.to_string());
  return out;
}

bool Discovery::in_subnet(const boost::asio::ip::address_v4& a) const {
  return std::any_of(addresses.begin(), addresses.end(), [&](const LanAddress& l) { return l.contains(a); });
}

void Discovery::announce(const DeviceInfo& record) {
  const std::string bytes = wire_text(record.to_json());
  for (const LanAddress& a : addresses) {
    // Binding to the address makes it the datagram's source, with a port the system picks. An
    // address that fails is skipped and the others still send.
    udp::socket s(socket.get_executor());
    boost::system::error_code ec;
    s.open(udp::v4(), ec);
    close_on_exec(s.native_handle());
    if (!ec) s.bind(udp::endpoint(a.ip, 0), ec);
    if (ec) continue;
    s.send_to(boost::asio::buffer(bytes), udp::endpoint(group(), kLanPort), 0, ec);
  }
}

void Discovery::reply(const DeviceInfo& record, const udp::endpoint& to) {
  const std::string bytes = wire_text(record.to_json());
  boost::system::error_code ec;
  socket.send_to(boost::asio::buffer(bytes), to, 0, ec);
}

void replace_discovery(LanRuntime& r, std::shared_ptr<Discovery> fresh) {
  // The swap comes first, so nobody can fetch the old binding any more; the posted handler then
  // keeps it alive until its socket is closed.
  std::shared_ptr<Discovery> old = r.swap_discovery(std::move(fresh));
  if (!old) return;
  boost::asio::post(r.strand, [old = std::move(old)] {
    boost::system::error_code ignored;
    old->socket.close(ignored);
  });
}

void replace_mdns(LanRuntime& r, std::shared_ptr<MdnsResponder> fresh) {
  if (std::shared_ptr<MdnsResponder> old = r.swap_mdns(std::move(fresh))) old->discard();
}

asio::awaitable<std::optional<std::string>> rebind_discovery(std::shared_ptr<LanRuntime> self) {
  std::vector<LanAddress> list;
  try {
    list = list_lan_ipv4();
  } catch (const CommandError& e) {
    co_return e.what();
  }
  // Unlike the other failures, having no address takes the old binding and the mDNS registration
  // down before the error is returned.
  if (list.empty()) {
    replace_discovery(*self, nullptr);
    replace_mdns(*self, nullptr);
    self->notify_rebind();
    co_return "没有可用的局域网网卡";
  }

  udp::socket s(self->strand);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  close_on_exec(s.native_handle());
  // Both reuse options must be set before bind: on a rebind the previous socket still holds the
  // same port, and it is given up only once the new one works.
  if (!ec) s.set_option(udp::socket::reuse_address(true), ec);
  if (ec) co_return ec.message();
  const int one = 1;
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);  // a failure is ignored
  // With this set, the synchronous send in reply() fails when the send buffer is full instead of
  // blocking the strand.
  s.non_blocking(true, ec);
  if (ec) co_return ec.message();
  s.bind(udp::endpoint(boost::asio::ip::address_v4::any(), kLanPort), ec);
  if (ec) co_return "邻座发现端口 " + std::to_string(kLanPort) + " 没能绑上：" + ec.message();
  boost::system::error_code ignored;
  s.set_option(boost::asio::ip::multicast::enable_loopback(true), ignored);
  s.set_option(boost::asio::ip::multicast::hops(1), ignored);
  // Only addresses that joined are kept: of three with one refused, two remain and the binding
  // goes ahead. The check below keeps the list from being empty, which front() further down needs.
  std::vector<LanAddress> joined;
  for (const LanAddress& a : list) {
    boost::system::error_code jec;
    s.set_option(boost::asio::ip::multicast::join_group(group(), a.ip), jec);
    if (!jec) joined.push_back(a);
  }
  if (joined.empty()) co_return "局域网网卡没法加入组播";

  auto fresh = std::make_shared<Discovery>(Discovery{std::move(s), std::move(joined)});
  replace_discovery(*self, fresh);
  self->notify_rebind();
  // Goes to the back of the executor's queue. When that is the strand, the close posted by
  // replace_discovery runs before the announcement below invites answers.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, use_awaitable);

  // A hidden device still counts as bound: it goes on listening but neither registers nor
  // announces.
  if (!self->visible()) co_return std::nullopt;
  MdnsService service;
  service.fingerprint = self->own_fingerprint();
  service.instance = mdns_instance_name(self->alias(), service.fingerprint);
  service.address = fresh->addresses.front().ip;
  service.port = kLanPort;
  std::shared_ptr<MdnsResponder> responder;
  try {
    responder = MdnsResponder::create(self->rt(), service);
  } catch (const std::exception&) {
    // UDP discovery works without it; a later rebind tries again.
  }
  // Runs even when create threw: responder is then null, and the old registration is taken down
  // all the same.
  replace_mdns(*self, std::move(responder));
  co_await announce_now(self);
  co_return std::nullopt;
}

asio::awaitable<void> announce_now(std::shared_ptr<LanRuntime> self) {
  std::shared_ptr<Discovery> d = self->current_discovery();
  if (!d || !self->visible()) co_return;
  d->announce(self->device_info(true));
}

asio::awaitable<void> on_announce(std::shared_ptr<LanRuntime> self, DeviceInfo record, udp::endpoint sender) {
  if (same_fingerprint(record.fingerprint, self->own_fingerprint())) co_return;  // our own, looped back
  // A record without the field counts as not asking: its sender is remembered but gets no answer.
  const bool wants_answer = record.announce.value_or(false);
  // Copied now, as the record is moved away below. A port of 0 falls back to kLanPort; any other
  // is used as given.
  const std::string fingerprint = record.fingerprint;
  const std::uint16_t port = record.port == 0 ? kLanPort : record.port;
  co_await self->remember_device(std::move(record), sender.address());
  if (!wants_answer || !sender.address().is_v4()) co_return;
  // Fetched after the wait above, during which the binding may have been replaced.
  std::shared_ptr<Discovery> d = self->current_discovery();
  if (!d || !self->visible() || !d->in_subnet(sender.address().to_v4())) co_return;
  const DeviceInfo own = self->device_info(false);
  d->reply(own, udp::endpoint(sender.address(), port));
  // Detached, so the receive loop does not wait for the request. The captures are copies because
  // on_announce returns without waiting for it.
  boost::asio::co_spawn(
      self->rt().io(),
      [self, own, ip = sender.address().to_string(), port, fingerprint]() -> asio::awaitable<void> {
        co_await post_register(self->rt(), own, ip, port, fingerprint);
      },
      boost::asio::detached);
}

asio::awaitable<void> discovery_loop(std::shared_ptr<LanRuntime> self) {
  auto next_tick = std::chrono::steady_clock::now();
  std::uint8_t counter = 0;
  // The extra byte shows up oversized datagrams: 4096 bytes pass, while one of 5000 fills all 4097
  // and is dropped below.
  std::vector<char> buffer(kDatagramLimit + 1);
  while (!self->stopping()) {
    if (std::chrono::steady_clock::now() >= next_tick) {
      // Counts from the planned time, not from now, so the beat does not drift. A loop that is 5 s
      // late runs the missed ticks one after another.
      next_tick += kTick;
      self->prune_peers();
      co_await announce_now(self);
      // Every fourth tick, about 8 s apart. The counter's wrap from 255 to 0 keeps the beat, as
      // 256 is a multiple of 4.
      if (++counter % 4 == 0) {
        boost::asio::co_spawn(
            self->rt().io(), [self]() -> asio::awaitable<void> { co_await self->probe_known_peers(); },
            boost::asio::detached);
      }
      continue;
    }
    // Cancelling a timer wakes only a wait already under way. The flag covers a wake that came
    // earlier: the loop goes round again and rereads stopping() and the binding.
    if (self->loop_wake_pending) {
      self->loop_wake_pending = false;
      continue;
    }
    std::shared_ptr<Discovery> d = self->current_discovery();
    self->loop_wake.expires_at(next_tick);
    if (!d) {
      co_await self->loop_wake.async_wait(as_tuple(use_awaitable));
      continue;
    }
    udp::endpoint sender;
    // Whichever finishes first cancels the other. as_tuple makes an error an ordinary result, so a
    // closed socket also ends the wait, and the next round fetches the new binding.
    auto got = co_await (d->socket.async_receive_from(boost::asio::buffer(buffer), sender, as_tuple(use_awaitable)) ||
                         self->loop_wake.async_wait(as_tuple(use_awaitable)));
    if (got.index() != 0) continue;
    auto [ec, n] = std::get<0>(got);
    if (ec || n > kDatagramLimit) continue;  // a longer datagram was cut: dropped
    DeviceInfo record;
    try {
      record = read_wire<DeviceInfo>(std::string_view(buffer.data(), n));
    } catch (const std::exception&) {
      continue;
    }
    co_await on_announce(self, std::move(record), sender);
  }
}

}  // namespace lv::lan
