/*
 * Keeps the list of works that nearby peers offer and fetches one of them on request. A refresh
 * asks each product peer in turn, falls back on the stored record where the answer says nothing
 * new, and stores the new list, which lan_work_catalog then answers with no network use. A clone
 * streams the peer's pack into a folder of its own, has unpack_and_copy turn it into a work, and
 * removes that folder whether or not this worked.
 */
#include "lan/work_peers.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <variant>

#include "base/random.hpp"
#include "base/text.hpp"
#include "core/atomic_file.hpp"
#include "core/beneath.hpp"
#include "core/errors.hpp"
#include "lan/client.hpp"
#include "lan/runtime.hpp"
#include "lan/work_pack.hpp"
#include "lan/work_share.hpp"
#include "platform/data_dir.hpp"
#include "store/files.hpp"
#include "store/json_store.hpp"

namespace fs = std::filesystem;

namespace lv::lan {

namespace {

std::string origin_of(std::string_view ip, std::uint16_t port) {
  return "https://" + std::string(ip) + ":" + std::to_string(port == 0 ? kLanPort : port);
}

ordered_json answer_of(const std::vector<LanWorkPeerCatalog>& list) {
  ordered_json out = ordered_json::array();
  for (const LanWorkPeerCatalog& c : list) out.push_back(c.to_json());
  return out;
}

// The cards of a 2xx catalog body; nullopt when it is not JSON.
std::optional<std::vector<WorkCard>> cards_of_answer(const std::string& body) {
  // nullopt and an empty list differ for the caller: the first leaves the peer's earlier record,
  // the second replaces it with no cards. JSON of another shape counts as empty, and a card that
  // does not parse is dropped alone.
  json doc;
  try {
    doc = parse_json_tracking_duplicates(body).value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<WorkCard> out;
  if (!doc.is_object()) return out;
  auto items = doc.find("items");
  if (items == doc.end() || !items->is_array()) return out;
  for (const json& item : *items) {
    if (std::optional<WorkCard> card = WorkCard::from_json(item)) out.push_back(std::move(*card));
  }
  return out;
}

// One peer's new record from its catalog request; `earlier` is its last one.
asio::awaitable<LanWorkPeerCatalog> fetch_peer_catalog(Runtime& rt, const LanPeer& peer,
                                                       std::optional<LanWorkPeerCatalog> earlier) {
  // A failed request, a 2xx body that is not JSON or another status such as 500 gives the earlier
  // online state and cards under the peer's present alias.
  LanWorkPeerCatalog out;
  out.peer_id = peer.id;
  out.alias = peer.alias;
  // Kept as they were when the peer cannot be asked.
  out.online = earlier && earlier->online;
  if (earlier) out.items = std::move(earlier->items);
  HttpResponse res;
  bool failed = false;
  try {
    auto client = lan_client_with(to_lower_ascii(peer.id), kCatalogTimeoutSeconds);
    HttpRequest req;
    req.url = origin_of(peer.ip, peer.port) + kWorkCatalogPath;
    res = co_await client->perform(rt, std::move(req), kCatalogAnswerLimit);
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) co_return out;
  // 404 means reachable but with no works, so the cards go; 403 only marks the peer offline and
  // keeps them.
  if (res.status == 404) {
    out.online = true;
    out.items.clear();
  } else if (res.status == 403) {
    out.online = false;
  } else if (res.status >= 200 && res.status <= 299) {
    if (std::optional<std::vector<WorkCard>> cards = cards_of_answer(res.body)) {
      out.online = true;
      out.items = std::move(*cards);
    }
  }
  co_return out;
}

std::string clone_status_text(long status) {
  if (status == 403) return "对方不在线";
  if (status == 404) return kNoSuchWorkText;
  if (status == 413) return kTooBigText;
  return "下载失败 " + std::to_string(status);
}

// Feeds only the progress total; the size limit works on received bytes. 19 digits are at most
// 9,999,999,999,999,999,999, which fits in 64 unsigned bits, so stoull cannot overflow. The first
// such header decides.
std::optional<std::uint64_t> declared_length(const std::vector<HttpHeader>& headers) {
  for (const HttpHeader& h : headers) {
    if (to_lower_ascii(h.name) != "content-length") continue;
    const std::string_view v = trim_ascii(h.value);
    if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    return std::stoull(std::string(v));
  }
  return std::nullopt;
}

}  // namespace

ordered_json LanWorkPeerCatalog::to_json() const {
  ordered_json o;
  o["peerId"] = peer_id;
  o["alias"] = alias;
  o["online"] = online;
  ordered_json list = ordered_json::array();
  for (const WorkCard& c : items) list.push_back(c.to_json());
  o["items"] = std::move(list);
  return o;
}

std::string work_url(std::string_view ip, std::uint16_t port) { return origin_of(ip, port) + kWorkPackPath; }

std::string urlencoding_id(std::string_view id) { return percent_encode(id, "-._"); }

asio::awaitable<ordered_json> lan_work_refresh() {
  std::shared_ptr<LanRuntime> self = runtime();
  self->prune_peers();
  std::vector<LanPeer> peers = self->current_peers();
  // A stable order for the lists of the page.
  std::stable_sort(peers.begin(), peers.end(), [](const LanPeer& a, const LanPeer& b) {
    return std::tie(a.alias, a.id) < std::tie(b.alias, b.id);
  });
  // Peers that are gone keep no record: what is left here after the loop is dropped.
  std::map<std::string, LanWorkPeerCatalog> earlier;
  for (LanWorkPeerCatalog& c : self->work_catalogs()) earlier.emplace(c.peer_id, std::move(c));
  std::vector<LanWorkPeerCatalog> fresh;
  for (const LanPeer& peer : peers) {
    if (!peer.is_product()) continue;
    std::optional<LanWorkPeerCatalog> before;
    if (auto it = earlier.find(peer.id); it != earlier.end()) {
      before = std::move(it->second);
      earlier.erase(it);
    }
    // Asked one after another, so a slow peer holds up the rest; the sorted order is kept.
    fresh.push_back(co_await fetch_peer_catalog(self->rt(), peer, std::move(before)));
  }
  self->set_work_catalogs(fresh);
  co_return answer_of(fresh);
}

asio::awaitable<ordered_json> lan_work_catalog() {
  std::shared_ptr<LanRuntime> self = runtime();
  co_return answer_of(self->work_catalogs());
}

asio::awaitable<json> lan_work_clone(AppContext& app, CloneRequest request) {
  std::shared_ptr<LanRuntime> self = runtime();
  const std::optional<WorkKind> kind = parse_work_kind(request.kind);
  if (!kind) throw CommandError(kNoSuchWorkText);
  std::optional<LanPeer> peer;
  for (LanPeer& p : self->current_peers()) {
    if (p.id == request.peer_id) {
      peer = std::move(p);
      break;
    }
  }
  if (!peer || !peer->is_product()) throw CommandError("对方不在线");
  std::unique_ptr<LanClient> client = lan_client_with(to_lower_ascii(peer->id), kCloneTimeoutSeconds);

  HttpRequest req;
  req.url = work_url(peer->ip, peer->port) + "?kind=" + work_kind_text(*kind) +
            "&id=" + urlencoding_id(request.remote_id);

  // Filled on the client's strand while the answer comes.
  long status = 0;
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  fs::path folder;
  std::string folder_name;
  Fd work_dir;  // the data directory's work folder, reached without links
  AtomicFile pack;
  std::optional<std::string> local_failure;  // ours, not the client's
  bool too_big = false;

  // The handlers hold references to the locals above, which live in this coroutine's frame; it
  // must stay suspended in the await on stream while they run.
  StreamHandlers handlers;
  handlers.on_head = [&](long code, const std::vector<HttpHeader>& headers) {
    status = code;
    if (code < 200 || code > 299) return;
    total = declared_length(headers).value_or(0);
    try {
      // Reached for a 2xx answer only, so after a refusal `folder` stays empty and there is
      // nothing to remove. It is set after work_dir, which the removal at the end needs.
      folder_name = random_uuid_v4();
      work_dir = std::move(open_data_subdir(kWorkDir).fd);
      folder = app_data_dir() / kWorkDir / folder_name;
    } catch (const std::exception& e) {
      local_failure = e.what();
      return;
    }
    Fd inside;
    std::error_code ec;
    if (int err = open_folder_below(work_dir.get(), folder_name, true, inside)) {
      ec = std::error_code(err, std::generic_category());
    }
    if (!ec) ec = pack.open_at(inside.get());
    // on_head has no way to stop the stream, so the failure is noted and the first on_chunk
    // returns false on it.
    if (ec) local_failure = system_text(ec);
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    // An error answer's body is not read.
    if (status < 200 || status > 299 || local_failure) return false;
    // Counted before the write, so bytes past the limit never reach the disk: 2,147,483,648 in all
    // pass, the piece that brings one more stops the download.
    received += chunk.size();
    if (received > kPackFileLimit) {
      too_big = true;
      return false;
    }
    if (std::error_code ec = pack.write(chunk)) {
      local_failure = system_text(ec);
      return false;
    }
    ordered_json progress;
    progress["fileId"] = "work";
    progress["received"] = received;
    progress["total"] = total;
    self->emit_ordered("lan://work-progress", progress);
    return true;
  };

  // The json alternative is success, the text an error. Texts go in as std::string, since a bare
  // literal could convert to either.
  std::variant<json, std::string> outcome = std::string();
  bool transport_failed = false;
  try {
    co_await client->stream(self->rt(), std::move(req), std::move(handlers));
  } catch (const std::exception& e) {
    outcome = std::string(e.what());
    transport_failed = true;
  }
  // The peer's refusal comes first, then the size, then our own failure. The client's text stays
  // only if none of these holds, so an error that follows from stopping the body does not hide the
  // reason.
  if (status != 0 && (status < 200 || status > 299)) {
    outcome = clone_status_text(status);
  } else if (too_big) {
    outcome = std::string(kTooBigText);
  } else if (local_failure) {
    outcome = *local_failure;
  } else if (!transport_failed) {
    const fs::path pack_path = folder / "pack.zip";
    // Unzipping and copying block, so they are handed to run_blocking. Exceptions become text here
    // so that the removal below still takes place.
    outcome = co_await run_blocking(self->rt(), [&]() -> std::variant<json, std::string> {
      try {
        if (auto err = pack.commit_at("pack.zip")) return system_text(err->ec);
        return unpack_and_copy(app, folder, pack_path, peer->id, peer->alias);
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
  }
  // Also after success: by then the work's files are copies outside this folder.
  if (!folder.empty()) {
    co_await run_blocking(self->rt(), [&] {
      pack.abort();
      // Never through a link, whatever was planted in the folder meanwhile.
      remove_tree_at(work_dir.get(), folder_name.c_str());
    });
  }
  if (auto* err = std::get_if<std::string>(&outcome)) throw CommandError(*err);
  co_return std::move(std::get<json>(outcome));
}

}  // namespace lv::lan
