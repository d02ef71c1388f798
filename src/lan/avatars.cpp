/*
 * Serves this device's own avatar to peers and collects theirs. A fetched picture is checked,
 * written to the avatar folder under its peer's fingerprint, then entered in the runtime's shared
 * avatar book, which gets a callback for emitting the table. At seeding, the files already in that
 * folder fill the same book. File work runs on the blocking pool, and failures are quiet: a peer
 * simply gets no new picture.
 */
#include "lan/avatars.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>

#include "account/account.hpp"
#include "base/clock.hpp"
#include "core/atomic_file.hpp"
#include "core/fd.hpp"
#include "lan/client.hpp"
#include "platform/data_dir.hpp"
#include "store/paths.hpp"

namespace fs = std::filesystem;

namespace lv::lan {

namespace {

using account::kAvatarMaxBytes;

// At most `limit` + 1 bytes of the data directory's file `name`, so that a
// longer one shows; nothing for a key file, a FIFO or a link out.
std::optional<std::string> read_head(const char* name, std::size_t limit) {
  DataRoot root;
  open_data_root(root);
  Fd fd;
  if (root.open_file(name, fd) != 0) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A result longer than `limit` tells the caller the file is too big; acceptable_avatar then
    // refuses it, so the rest need not be read.
    if (out.size() > limit) break;
  }
  return out;
}

void mark_avatar_fetched(LanRuntime& r, const std::string& id) { r.avatars.mark_fetched(id, now_ms_u64()); }

// The callback refers to `r` without owning it. The coroutines here hold the runtime by shared
// pointer while they pass it on.
AvatarBook::Publish publish_to(LanRuntime& r) {
  return [&r](const AvatarBook::Table& table) { r.emit_avatars(table); };
}

}  // namespace

// Tests the size first, so the three indexes are in range, then the bytes a JPEG starts with; the
// rest is not decoded. The casts matter where char is signed: 0xFF would otherwise compare as -1.
bool acceptable_avatar(std::string_view body) {
  return body.size() >= 3 && body.size() <= kAvatarMaxBytes && static_cast<unsigned char>(body[0]) == 0xFF &&
         static_cast<unsigned char>(body[1]) == 0xD8 && static_cast<unsigned char>(body[2]) == 0xFF;
}

asio::awaitable<Response> avatar_http(std::shared_ptr<LanRuntime> self) {
  if (!self->visible()) co_return Response::empty(403);
  std::optional<std::string> body = co_await run_blocking(self->rt(), []() -> std::optional<std::string> {
    try {
      return read_head(account::kAvatarFileName, kAvatarMaxBytes);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });
  if (!body || !acceptable_avatar(*body)) co_return Response::empty(404);
  Response r;
  r.headers.emplace_back("Content-Type", "image/jpeg");
  r.body = std::move(*body);
  co_return r;
}

asio::awaitable<void> fetch_one_avatar(std::shared_ptr<LanRuntime> self, LanPeer peer, bool forced) {
  // Only a peer of this product serves one, and only a fingerprint names a file.
  if (!peer.is_product() || !is_fingerprint_id(peer.id)) co_return;
  // A forced fetch skips the throttle, but still records its time.
  if (!forced) {
    const std::uint64_t last = self->avatars.fetched_at(peer.id);
    const std::uint64_t now = now_ms_u64();
    if (now == 0) co_return;
    // If the clock was set back, the age counts as 0 and the fetch waits. With last 5000 and now
    // 4000, a plain unsigned subtraction would wrap to a huge age and pass the throttle.
    const std::uint64_t since = now > last ? now - last : 0;
    if (since < kAvatarThrottleMs) co_return;
  }
  HttpResponse res;
  try {
    auto client = lan_client_with(peer.id, 5);
    HttpRequest req;
    req.url = "https://" + peer.ip + ":" + std::to_string(peer.port) + kAvatarPath;
    res = co_await client->perform(self->rt(), std::move(req), kAvatarMaxBytes);
  } catch (const std::exception&) {
    co_return;  // refused, timed out, another certificate, or a body past the limit
  }
  // A refusal or a missing picture is an answer, so it starts the throttle. Other failures record
  // nothing, and the next call may try again at once.
  if (res.status == 403 || res.status == 404) {
    mark_avatar_fetched(*self, peer.id);
    co_return;
  }
  if (res.status < 200 || res.status > 299 || !acceptable_avatar(res.body)) co_return;
  // Capturing by reference works because this coroutine stays suspended, with `res` and `peer` in
  // its frame, until the write is done.
  std::optional<std::string> written = co_await run_blocking(self->rt(), [&]() -> std::optional<std::string> {
    try {
      // The folder made or reached as every folder of the data directory:
      // through a link only where it leads inside.
      const fs::path file = app_data_dir() / kAvatarDir / (peer.id + ".jpg");
      if (write_data_file(file, res.body)) return std::nullopt;
      return file.string();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });
  if (!written) co_return;
  mark_avatar_fetched(*self, peer.id);
  self->avatars.put_file(peer.id, std::move(*written), publish_to(*self));
}

// Peers are asked one after another, so a slow one delays those behind it; a failed request ends
// only that peer's fetch.
asio::awaitable<void> pull_avatars(std::shared_ptr<LanRuntime> self, bool forced) {
  for (LanPeer& peer : self->current_peers()) co_await fetch_one_avatar(self, std::move(peer), forced);
}

asio::awaitable<void> avatar_follow_up(std::shared_ptr<LanRuntime> self, LanPeer peer, bool known_before) {
  if (self->stopping()) co_return;
  // `peer` is copied here because the second attempt below needs it.
  co_await fetch_one_avatar(self, peer, false);
  if (known_before) co_return;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
  pause.expires_after(std::chrono::milliseconds(1200));
  // as_tuple returns a cancelled wait as a value instead of throwing, so the checks below run
  // either way.
  co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (self->stopping()) co_return;
  if (self->avatars.has_file(peer.id)) co_return;
  // Forced, because a 403 or 404 a moment ago has started the throttle, which could block this
  // second try.
  co_await fetch_one_avatar(self, std::move(peer), true);
}

asio::awaitable<void> seed_avatars(std::shared_ptr<LanRuntime> self) {
  std::vector<std::pair<std::string, std::string>> found = co_await run_blocking(self->rt(), [] {
    std::vector<std::pair<std::string, std::string>> out;
    try {
      DataRoot root;
      open_data_root(root);
      Fd dir;
      std::vector<FolderEntry> entries;
      if (root.open_folder_at(kAvatarDir, false, dir) != 0 || list_folder(dir.get(), entries) != 0) return out;
      const fs::path folder = app_data_dir() / kAvatarDir;
      for (const FolderEntry& e : entries) {
        const fs::path p = folder / e.name;
        if (p.extension() != ".jpg") continue;
        const std::string stem = p.stem().string();
        // Only names that are a fingerprint plus ".jpg" count, the form fetch_one_avatar writes;
        // other files are passed over.
        if (is_fingerprint_id(stem)) out.emplace_back(stem, p.string());
      }
    } catch (const std::exception&) {
    }
    // After an exception part-way, the pairs found so far are still returned.
    return out;
  });
  self->avatars.seed(std::move(found), publish_to(*self));
}

}  // namespace lv::lan
