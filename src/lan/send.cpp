/*
 * Sends files and short texts to one chosen peer and carries out the user's cancels. lan_send
 * reserves the single send slot, turns the items into PreparedFiles on the blocking pool and hands
 * them to send_files, which makes the offer, waits for the peer's answer and uploads the accepted
 * files one by one. The slot holds the cancel signal, through which lan_cancel reaches a send in
 * progress. Progress goes out as events, and each attempted upload gets a history record. Guard
 * objects release the reservation and the slot on every way out, errors included.
 */
#include "lan/send.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <cerrno>
#include <cstring>
#include <variant>

#include "base/clock.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "core/atomic_file.hpp"
#include "core/errors.hpp"
#include "core/fd.hpp"
#include "lan/client.hpp"
#include "lan/inbox.hpp"
#include "lan/receive.hpp"
#include "lan/state.hpp"
#include "lan/upload_connection.hpp"
#include "store/paths.hpp"

namespace lv::lan {

namespace fs = std::filesystem;
using boost::asio::as_tuple;
using boost::asio::use_awaitable;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto kTick = 200ms;
constexpr std::uint64_t kOfferSeconds = 70;
constexpr std::uint64_t kCancelSeconds = 5;
// The session id of a send whose offer is still unanswered; events carry it until the receiver's
// own id replaces it.
constexpr const char* kPendingId = "pending";
constexpr const char* kNoVariant = "data did not match any variant of untagged enum LanSendFile";

std::optional<LanSendFile> as_path(const json& v) {
  const auto p = v.find("path");
  const auto n = v.find("name");
  if (p == v.end() || !p->is_string() || n == v.end() || !n->is_string()) return std::nullopt;
  LanSendFile f;
  f.path = p->get<std::string>();
  f.name = n->get<std::string>();
  // A missing or null mime is accepted and guessed later from the name; one of another type makes
  // the item unfit as a path.
  if (const auto m = v.find("mime"); m != v.end() && !m->is_null()) {
    if (!m->is_string()) return std::nullopt;
    f.mime = m->get<std::string>();
  }
  return f;
}

std::optional<LanSendFile> as_text(const json& v) {
  const auto t = v.find("text");
  const auto n = v.find("name");
  if (t == v.end() || !t->is_string() || n == v.end() || !n->is_string()) return std::nullopt;
  LanSendFile f;
  f.is_text = true;
  f.text = t->get<std::string>();
  f.name = n->get<std::string>();
  return f;
}

// The peer's route, and the same without its query for texts a user sees.
std::string route_url(const LanPeer& peer, std::string_view route) { return localsend_url(peer.ip, peer.port, route); }

// A failure's text with the request's query (a PIN, tokens) taken out.
std::string without_query(std::string text, const std::string& full_url, const std::string& plain_url,
                          const std::string& query) {
  for (const std::string* needle : {&full_url, &query}) {
    // Without a query the full URL equals the plain one, and replacing it by itself would find the
    // same place for ever, so it is skipped. Otherwise the full URL goes first and a lone query
    // after it: with plain U and query ?q=1, "U?q=1 refused" becomes "U refused", and a remaining
    // "?q=1" vanishes.
    if (needle->empty() || *needle == plain_url) continue;
    for (std::size_t at = text.find(*needle); at != std::string::npos; at = text.find(*needle, at)) {
      text.replace(at, needle->size(), needle == &full_url ? plain_url : "");
    }
  }
  return text;
}

std::string reason_text(long status) {
  return std::string(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
}

// The outcome of the offer: the answer, another status, or a failure's text.
struct PrepareOutcome {
  std::optional<PrepareRes> res;
  // Set only for an answer other than 200. It stays 0 when no answer came or the 200 body did not
  // read, and send_files then picks its text from the failure or the peer's http_only mark.
  long status = 0;
  std::string failure;
};

asio::awaitable<PrepareOutcome> post_prepare(Runtime& rt, LanPeer peer, PrepareReq offer,
                                             std::optional<std::string> pin, std::shared_ptr<CancelSignal> stop) {
  PrepareOutcome out;
  const std::string plain = route_url(peer, "prepare-upload");
  const std::string query = pin ? pin_query(*pin) : std::string();
  const std::string url = plain + query;
  try {
    auto client = lan_client_with(to_lower_ascii(peer.id), kOfferSeconds);
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = wire_text(offer.to_json());
    std::string body;
    bool too_long = false;
    StreamHandlers handlers;
    handlers.on_chunk = [&body, &too_long](std::string_view chunk) {
      // The body never grows past kAnswerLimit, so the subtraction cannot wrap. With a limit of
      // 100 and 90 bytes held, a chunk of 10 is taken and one of 11 is refused whole.
      if (chunk.size() > kAnswerLimit - body.size()) {
        too_long = true;
        return false;
      }
      body.append(chunk);
      return true;
    };
    HttpStreamResult head = co_await client->stream(rt, std::move(req), std::move(handlers), stop);
    if (head.status != 200) {
      out.status = head.status;
      co_return out;
    }
    out.res = read_wire<PrepareRes>(body);
  } catch (const std::exception& e) {
    out.failure = without_query(e.what(), url, plain, query);
  }
  co_return out;
}

asio::awaitable<void> post_cancel(Runtime& rt, LanPeer peer, std::string session_id) {
  try {
    auto client = lan_client_with(to_lower_ascii(peer.id), kCancelSeconds);
    HttpRequest req;
    req.method = "POST";
    req.url = route_url(peer, "cancel") + "?sessionId=" + query_encode(session_id);
    co_await client->perform(rt, std::move(req));
  } catch (const std::exception&) {
    // Dropped: the receiver ends an idle session by itself.
  }
}

// Calls `tick` at once and every kTick until cancelled: the progress of
// an upload, beside it.
template <class Tick>
asio::awaitable<void> tick_every(Tick tick) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    tick();
    timer.expires_after(kTick);
    // as_tuple makes a cancelled wait a value and not an exception: when the upload beside it
    // ends, the wait is cancelled and this coroutine finishes quietly.
    auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
    if (ec) co_return;
  }
}

struct SendContext {
  std::shared_ptr<LanRuntime> self;
  LanPeer peer;
  std::string session_id = kPendingId;
  std::uint64_t total = 0;
  std::string first_name;
};

void emit_state(const SendContext& c, const std::string& status, std::uint64_t received, const std::string& file_name,
                std::optional<std::string> error = std::nullopt) {
  LanOutgoingEvent e;
  e.session_id = c.session_id;
  e.peer_alias = c.peer.alias;
  e.status = status;
  e.received = received;
  e.total = c.total;
  e.file_name = file_name;
  e.error = std::move(error);
  c.self->emit_outgoing(e);
}

bool cancel_set(LanRuntime& self) { return self.sessions.send_cancelled(); }

// One file's upload over the send's connection: nullopt when the receiver
// took it, else the failure's text. `read` counts the bytes read from the
// file so far; a raised `cancel` stops the request at once.
asio::awaitable<std::optional<std::string>> upload_file(UploadConnection& conn, LanPeer peer, std::string session_id,
                                                        std::string file_id, std::string token, PreparedFile file,
                                                        std::shared_ptr<CancelSignal> cancel,
                                                        std::shared_ptr<std::atomic<std::uint64_t>> read) {
  std::optional<std::string> failure;
  const std::string plain = route_url(peer, "upload");
  // The session id and the token are the receiver's text; encoding keeps an & or = inside them
  // from being read as the start of another parameter.
  const std::string query = "?sessionId=" + query_encode(session_id) + "&fileId=" + query_encode(file_id) +
                            "&token=" + query_encode(token);
  try {
    // The file is judged on the descriptor that is uploaded: a key file, or
    // a FIFO swapped in since the offer, is not sent.
    Fd fd;
    struct stat st {};
    const int err = open_regular_path(file.path, fd, &st);
    if (err) {
      failure = std::string("读文件失败: ") + (err == kNotRegularFile ? "源不是普通文件" : std::strerror(err));
    } else if (is_secret_data_stat(st)) {
      failure = kSecretNoSend;
    } else {
      UploadConnection::Upload u;
      u.target = std::string(kUploadPath) + query;
      // Only borrowed: `fd` owns the descriptor and must stay open until post has returned, which
      // its scope ensures.
      u.fd = fd.get();
      u.size = file.size;
      u.timeout = std::chrono::seconds(upload_timeout_seconds(file.size));
      u.cancel = std::move(cancel);
      u.read = std::move(read);
      const unsigned status = co_await conn.post(std::move(u));
      if (status < 200 || status > 299) failure = upload_answer_text(status);
    }
  } catch (const std::exception& e) {
    failure = without_query(e.what(), plain + query, plain, query);
  }
  co_return failure;
}

// The slot is the send's from step 5 on; every way out empties it.
struct SlotRelease {
  LanRuntime& self;
  ~SlotRelease() { self.sessions.end_send(); }
};

}  // namespace

// ---------------------------------------------------------------------------

std::vector<LanSendFile> read_send_files(const json& value) {
  if (!value.is_array()) throw_invalid_type(value, "a sequence");
  std::vector<LanSendFile> out;
  for (const json& item : value) {
    std::optional<LanSendFile> f;
    if (item.is_object()) {
      // A path wins over a text when an item has both. The text form is still tried if the path
      // form is unfit: an item with path, name, text and a mime of 5 is read as a text. One item
      // that fits neither form rejects the whole list.
      f = as_path(item);
      if (!f) f = as_text(item);
    }
    if (!f) throw ReadError(kNoVariant);
    out.push_back(std::move(*f));
  }
  return out;
}

std::string guess_mime(std::string_view path) {
  const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return "application/octet-stream";
  const std::size_t dot = name.rfind('.');
  // No extension to go by: no dot at all, only a leading one (".profile") or a trailing one
  // ("notes."). Otherwise the part after the last dot counts, so "trip.old.JPG" is lowered to jpg
  // and gives image/jpeg.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "application/octet-stream";
  const std::string_view raw = name.substr(dot + 1);
  if (!is_valid_utf8(raw)) return "application/octet-stream";
  const std::string ext = to_lower_ascii(raw);
  static const std::pair<const char*, const char*> kTable[] = {
      {"png", "image/png"},        {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
      {"bmp", "image/bmp"},        {"webp", "image/webp"}, {"mp4", "video/mp4"},         {"mov", "video/quicktime"},
      {"webm", "video/webm"},      {"txt", "text/plain"},  {"md", "text/plain"},         {"json", "application/json"},
  };
  for (const auto& [e, mime] : kTable) {
    if (ext == e) return mime;
  }
  return "application/octet-stream";
}

// One minute plus one second for each full 80,000 bytes, capped at 21,600 s, which is 6 hours.
// 8,000,000 bytes get 60 + 100 = 160 s; from 1,723,200,000 bytes on the cap holds.
std::uint64_t upload_timeout_seconds(std::uint64_t size) { return 60 + std::min<std::uint64_t>(size / 80'000, 21'540); }

std::string upload_answer_text(unsigned status) { return "upload " + std::to_string(status) + " " + reason_text(status); }

// All or nothing: the first item that cannot be opened or written throws, and no file is offered.
// The result keeps the order of `items`, which becomes the order of the offer and of the uploads.
// The file work blocks, so lan_send runs it on the pool.
std::vector<PreparedFile> prepare_local_files(const std::vector<LanSendFile>& items) {
  std::vector<PreparedFile> out;
  for (const LanSendFile& item : items) {
    PreparedFile f;
    if (!item.is_text) {
      Fd fd;
      struct stat st {};
      // Type and size are read from the opened descriptor, which is closed again when the item is
      // done. upload_file later opens the path afresh and repeats both tests.
      if (open_regular_path(item.path, fd, &st) != 0) throw CommandError("源不是普通文件");
      if (is_secret_data_stat(st)) throw CommandError(kSecretNoSend);
      f.name = sanitize_file_name(trim_unicode(item.name).empty() ? std::string_view(item.path) : item.name);
      f.id = random_uuid_v4();
      f.mime = item.mime && !item.mime->empty() ? *item.mime : guess_mime(f.name);
      f.size = static_cast<std::uint64_t>(st.st_size);
      f.path = item.path;
    } else {
      f.name = sanitize_file_name(item.name);
      const fs::path dir = outbox_dir();
      AtomicFile out_file;
      std::error_code ec = out_file.open_in(dir);
      if (!ec) ec = out_file.write(item.text);
      std::optional<AtomicError> failed;
      fs::path target;
      if (!ec) {
        // Another writer can take the name between unique_inbox_path and commit. Only that case,
        // file_exists, is tried again with a fresh name; success or another error leaves the loop
        // at once. After 16 lost rounds the last error stands and is thrown below.
        for (int i = 0; i < 16; ++i) {
          target = unique_inbox_path(dir, f.name);
          failed = out_file.commit(target, true);
          if (!failed || failed->ec != std::errc::file_exists) break;
        }
        if (failed) ec = failed->ec;
      }
      if (ec) throw CommandError("无法写临时文件: " + ec.message());
      std::error_code size_ec;
      const auto size = fs::file_size(target, size_ec);
      f.size = size_ec ? 0 : static_cast<std::uint64_t>(size);
      f.id = random_uuid_v4();
      f.mime = guess_mime(f.name);
      f.path = target;
    }
    out.push_back(std::move(f));
  }
  return out;
}

namespace {

LanTransfer out_record(const LanPeer& peer, const std::string& name, std::uint64_t size, const char* status) {
  LanTransfer t;
  t.id = random_uuid_v4();
  t.direction = "out";
  t.peer_alias = peer.alias;
  t.peer_id = peer.id;
  t.file_name = name;
  t.size = size;
  t.status = status;
  t.created_at = now_ms_u64();
  return t;
}

asio::awaitable<void> send_files(std::shared_ptr<LanRuntime> self, LanPeer peer, DeviceInfo info,
                                 std::vector<PreparedFile> files, std::optional<std::string> pin) {
  if (files.size() > kMaxSendFiles) throw CommandError(kTooManyFilesText);
  PrepareReq offer;
  offer.info = std::move(info);
  SendContext c;
  c.self = self;
  c.peer = peer;
  for (const PreparedFile& f : files) {
    if (f.size > kMaxSendFileBytes) {
      // An oversized file is reported and left out while the others are still offered; the send
      // fails only when none is left. The upload loop repeats the same test, so both loops pass
      // over the same files.
      self->emit_error(kTooLargeText);
      continue;
    }
    offer.files[f.id] = FileDto{f.id, f.name, f.size, f.mime, std::nullopt};
    offer.order.push_back(f.id);  // the receiver lists them as the user chose them
    c.total += f.size;
  }
  if (offer.files.empty()) throw CommandError(kTooLargeText);
  c.first_name = files.front().name;

  auto cancel = std::make_shared<CancelSignal>();
  // From here on lan_cancel can find the send, because the slot holds the signal that post_prepare
  // is given.
  self->sessions.start_send(OutgoingSession{kPendingId, peer, cancel, true});
  SlotRelease release{*self};
  emit_state(c, "waiting", 0, c.first_name);

  // The answer is taken when it comes; a cancel meanwhile abandons the
  // request at once.
  Runtime& rt = self->rt();
  const PrepareOutcome outcome = co_await post_prepare(rt, peer, offer, pin, cancel);
  // Tested before the failure is read, because a cancelled request also comes back without an
  // answer. If the peer's answer arrived in spite of the cancel, the send goes on to the upload
  // loop, which sees the cancel there and tells the peer.
  if (!outcome.res && cancel->cancelled()) {
    emit_state(c, "cancelled", 0, c.first_name, kCancelledText);
    co_return;
  }
  if (!outcome.res) {
    const long status = outcome.status;
    if (status == 401) {
      // Emptied before the event and not left to the guard, so whoever reacts to it finds this
      // send gone from the slot. lan_send then ends without an error, and a retry is a new
      // lan_send with the PIN.
      self->sessions.end_send();
      self->emit_ordered("lan://pin-required", ordered_json{{"peerAlias", peer.alias}, {"peerId", peer.id}});
      co_return;
    }
    if (status == 403) {
      // A refusal leaves one record for the whole offer, under the first file's name and with the
      // total size, finished at the moment it is created.
      LanTransfer t = out_record(peer, c.first_name, c.total, "rejected");
      t.error = kRejectedText;
      t.finished_at = t.created_at;
      co_await self->push_transfer(std::move(t));
      emit_state(c, "rejected", 0, c.first_name, kRejectedText);
      throw CommandError(kRejectedText);
    }
    // A peer that serves plain HTTP only cannot answer: its reason, not
    // the TLS library's.
    const std::string text = status == 409    ? std::string(kBusyPeerText)
                             : status != 0    ? "发送失败 (" + std::to_string(status) + ")"
                             : peer.http_only ? std::string(kHttpOnlyPeerText)
                                              : outcome.failure;
    emit_state(c, "failed", 0, c.first_name, text);
    throw CommandError(text);
  }

  const PrepareRes& answer = *outcome.res;
  // The events and the slot now carry the receiver's id, so a cancel can be matched by it and
  // passed on to the peer.
  c.session_id = answer.session_id;
  self->sessions.send_answered(answer.session_id);
  emit_state(c, "sending", 0, c.first_name);

  // The uploads go one after another over one connection, kept alive.
  UploadConnection uploads(rt, peer.ip, peer.port, to_lower_ascii(peer.id));
  std::uint64_t done = 0;
  for (const PreparedFile& f : files) {
    if (f.size > kMaxSendFileBytes) continue;
    const auto token = answer.files.find(f.id);
    // No token means the receiver did not take this file: it is passed over without a record or an
    // error.
    if (token == answer.files.end()) continue;
    // Catches a cancel that came after the previous upload had succeeded or before the first one
    // began.
    if (cancel_set(*self)) {
      co_await post_cancel(rt, peer, c.session_id);
      // Nothing to mark: no record of this send is "sending" between two
      // uploads; one from an earlier crash is not this send's.
      co_await self->save_and_emit_history();
      emit_state(c, "cancelled", done, f.name, kCancelledText);
      co_return;
    }
    LanTransfer t = out_record(peer, f.name, f.size, "sending");
    t.path = to_utf8_lossy(f.path.string());
    const std::string record_id = co_await self->push_transfer(std::move(t));

    // The upload's end is met when it comes; its progress goes out beside it.
    std::shared_ptr<CancelSignal> flag = self->sessions.send_cancel_signal();
    auto read = std::make_shared<std::atomic<std::uint64_t>>(0);
    const auto report = [&self, &c, &f, read, done] {
      const std::uint64_t so_far = read->load();
      self->emit_progress(TransferProgress{c.session_id, f.id, so_far, f.size, "out"});
      emit_state(c, "sending", done + so_far, f.name);
    };
    auto upload = upload_file(uploads, peer, c.session_id, f.id, token->second, f, flag, read);
    auto ticks = tick_every(report);
    // The operator completes with the side that finishes first and cancels the other. The ticks do
    // not finish by themselves, so index 0, the upload's outcome, is the usual result; index 1
    // means the ticks were cut short, which counts as cancelled.
    auto both = std::move(upload) || std::move(ticks);
    std::variant<std::optional<std::string>, std::monostate> ended = co_await std::move(both);
    // The last tick may be up to 200 ms old, so the final count is sent once more.
    report();
    const std::optional<std::string> failure =
        ended.index() == 0 ? std::get<0>(ended) : std::optional<std::string>(std::string(kCancelledText));

    if (!failure) {
      done += f.size;
      co_await self->update_transfer(record_id, "done", std::nullopt, to_utf8_lossy(f.path.string()));
      continue;
    }
    // The flag decides, not the text: an upload stopped by a cancel may end with a failure text of
    // its own, which would otherwise be shown as an error.
    const bool cancelled = cancel_set(*self);
    const std::string status = cancelled ? "cancelled" : "failed";
    const std::string error = cancelled ? std::string(kCancelledText) : *failure;
    co_await self->update_transfer(record_id, status, error, std::nullopt);
    // A failed send shows how far it got, this file's bytes included.
    emit_state(c, status, cancelled ? done : done + read->load(), f.name, error);
    if (cancelled) {
      // Comes after the record and the event, so neither waits for a peer that may use up the full
      // 5 s.
      co_await post_cancel(rt, peer, c.session_id);
      co_return;
    }
    throw CommandError(error);
  }
  // Carries c.total rather than `done`, so the closing event reads as complete even when files
  // without a token were passed over.
  emit_state(c, "done", c.total, c.first_name);
}

// Held from the slot test until the slot is filled or the send fails
// before: a second lan_send meanwhile is refused as busy.
struct Reservation {
  std::shared_ptr<LanRuntime> self;
  ~Reservation() { self->sessions.release_reservation(); }
};

}  // namespace

asio::awaitable<json> lan_send(std::string peer_id, std::vector<LanSendFile> items, std::optional<std::string> pin) {
  std::shared_ptr<LanRuntime> self = runtime();
  if (!self->sessions.reserve_send()) throw CommandError(kSendBusyText);
  // Made only after the reservation succeeded: a caller refused above must not release the one
  // held by another send.
  Reservation held{self};
  std::optional<LanPeer> peer = self->peers.find(peer_id);
  if (!peer) throw CommandError(kPeerGoneText);
  std::vector<PreparedFile> files = co_await run_blocking(self->rt(), [&items] { return prepare_local_files(items); });
  DeviceInfo info = self->device_info(std::nullopt);
  co_await send_files(self, std::move(*peer), std::move(info), std::move(files), std::move(pin));
  co_return nullptr;
}

asio::awaitable<json> lan_cancel(std::string session_id) {
  std::shared_ptr<LanRuntime> self = runtime();
  if (std::optional<Sessions::CancelledSend> send = self->sessions.cancel_send(session_id)) {
    // A waiting offer stops by its flag; the receiver knows no "pending".
    if (!send->pending) co_await post_cancel(self->rt(), send->peer, session_id);
    co_return nullptr;
  }
  // No send has this id, so it is looked for among the receives. An offer still waiting for the
  // user's answer is refused through its AnswerSender; the rest, unmatched ids included, goes to
  // handle_cancel.
  Sessions::CancelledReceive receive = self->sessions.flag_receive(session_id);
  if (receive.matched && receive.answer) {
    receive.answer->send(false);
    co_return nullptr;
  }
  // The user's own cancel of a receive is recorded as theirs.
  co_await handle_cancel(self, session_id, receive.matched ? kOwnCancelText : kPeerCancelledText);
  co_return nullptr;
}

}  // namespace lv::lan
