/*
 * Turns the works marked as shared in tasks.json and graphs.json into cards, and answers two HTTP
 * requests: one with the list of cards, the other with a single work packed as a zip. Both judge
 * sharing through the same card code. Reading the stores and building packs go through
 * run_blocking, so the coroutines only wait for them. A pack is written under a random name in the
 * work folder, then opened, unlinked and streamed from the open descriptor. The state that
 * requests share is the count of running pack builds, kept under its mutex.
 */
#include "lan/work_share.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/random.hpp"
#include "base/text.hpp"
#include "core/errors.hpp"
#include "core/fd.hpp"
#include "platform/data_dir.hpp"
#include "store/json_store.hpp"
#include "store/paths.hpp"

namespace fs = std::filesystem;

namespace lv::lan {

namespace {

// What a card needs to know of a group: the name to show, and whether the group's flag shares the
// works in it.
struct GroupInfo {
  std::string name;
  bool shared = false;
};

// Shown for a group without a text name, and also for a work whose groupId matches no group.
const char* kUnnamedGroup = "未命名分组";

// Gives a reference into `doc`, or to one static empty array when the key is absent or no array,
// so callers loop without checks of their own. `doc` has to outlive the result.
const json& member_array(const json& doc, const char* key) {
  static const json kEmpty = json::array();
  if (!doc.is_object()) return kEmpty;
  auto it = doc.find(key);
  return it != doc.end() && it->is_array() ? *it : kEmpty;
}

// Group id → (name, shared); a later group of the same id wins.
std::map<std::string, GroupInfo> group_map(const json& doc) {
  std::map<std::string, GroupInfo> out;
  for (const json& g : member_array(doc, "groups")) {
    if (!g.is_object()) continue;
    auto id = g.find("id");
    if (id == g.end() || !id->is_string()) continue;
    GroupInfo info;
    auto name = g.find("name");
    info.name = name != g.end() && name->is_string() ? name->get<std::string>() : kUnnamedGroup;
    auto shared = g.find("shared");
    // Only a JSON true counts: the text "true" or the number 1 leaves the group unshared.
    info.shared = shared != g.end() && shared->is_boolean() && shared->get<bool>();
    out[id->get<std::string>()] = std::move(info);
  }
  return out;
}

// The cards of one store's shared works, in store order.
std::vector<WorkCard> cards_of(const fs::path& root, const json& doc, WorkKind kind) {
  const bool canvas = kind == WorkKind::CanvasGraph;
  const std::map<std::string, GroupInfo> groups = group_map(doc);
  std::vector<WorkCard> out;
  for (const json& work : member_array(doc, canvas ? "graphs" : "rows")) {
    if (!work.is_object()) continue;
    auto id = work.find("id");
    // An empty id gets no card: pack_http refuses blank ids, so such a work could be listed but
    // not fetched.
    if (id == work.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    auto group_id = work.find("groupId");
    // A missing groupId, or one that is no text, becomes "", which finds a group only if one is
    // stored under an empty id.
    const std::string gid = group_id != work.end() && group_id->is_string() ? group_id->get<std::string>() : "";
    auto group = groups.find(gid);
    auto own = work.find("shared");
    const bool shared_itself = own != work.end() && own->is_boolean() && own->get<bool>();
    // Either flag is enough. A work with shared = false in a shared group still gets a card, and
    // so does a shared work whose group is unshared or unknown.
    if (!shared_itself && (group == groups.end() || !group->second.shared)) continue;

    WorkCard card;
    card.kind = kind;
    card.id = id->get<std::string>();
    auto name = work.find("name");
    card.name = name != work.end() && name->is_string() ? name->get<std::string>() : (canvas ? "未命名画布" : "未命名");
    card.group_name = group != groups.end() ? group->second.name : kUnnamedGroup;
    // Takes the status of each file of the work, so it comes after the sharing test and is not
    // spent on works that get no card.
    const auto [count, bytes, newest] = summarize_payload(root, work);
    card.file_count = count;
    card.byte_size = bytes;
    if (canvas) {
      auto updated = work.find("updatedAt");
      // A canvas carries its own time. A missing, negative or fractional one reads as 0, which
      // sorts the card to the end of the catalog.
      card.updated_at = updated != work.end() && updated->is_number_unsigned() ? updated->get<std::uint64_t>() : 0;
      auto nodes = work.find("nodes");
      if (nodes != work.end() && nodes->is_array()) card.node_count = nodes->size();
    } else {
      // A row's time is that of its newest file; a row without files has 0 and sorts last.
      card.updated_at = newest;
    }
    out.push_back(std::move(card));
  }
  return out;
}

// A store file parsed, or nullopt when it is missing, unreadable or broken.
std::optional<json> read_store(const fs::path& root, WorkKind kind) {
  // A store that fails to read counts as having no works, so a broken graphs.json does not take
  // the rows of tasks.json out of the catalog with it.
  try {
    std::optional<std::string> text =
        read_text_if_present(root / (kind == WorkKind::CanvasGraph ? "graphs.json" : "tasks.json"));
    if (!text) return std::nullopt;
    return parse_stored_json(*text).value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<WorkCard> store_cards(const fs::path& root, const json& doc, WorkKind kind) {
  return kind == WorkKind::CanvasGraph ? graph_cards(root, doc) : grid_cards(root, doc);
}

// ---- packs -----------------------------------------------------------------------

// Pack builds at once; further requests wait for a slot.
constexpr int kPackSlots = 2;
// Guards g_packs_running. It is held just to look at and change the count, not across a co_await.
std::mutex g_pack_mu;
int g_packs_running = 0;

// One taken place in the count, given back on destruction, so also when the build throws or the
// coroutine is destroyed. The constructor does not raise the count: take_pack_slot does that
// first. A copy would lower the count twice, hence none is allowed.
struct PackSlot {
  PackSlot() = default;
  PackSlot(const PackSlot&) = delete;
  PackSlot& operator=(const PackSlot&) = delete;
  ~PackSlot() {
    std::lock_guard lock(g_pack_mu);
    --g_packs_running;
  }
};

// Waits by looking again every 25 ms. There is no queue, so requests do not necessarily get their
// slots in the order they came.
asio::awaitable<std::unique_ptr<PackSlot>> take_pack_slot() {
  boost::asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(g_pack_mu);
      if (g_packs_running < kPackSlots) {
        ++g_packs_running;
        co_return std::make_unique<PackSlot>();
      }
    }
    // The lock's block has ended here; holding the mutex through the wait would keep a finishing
    // build from lowering the count.
    pause.expires_after(std::chrono::milliseconds(25));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// The pack's bytes as the answer's body, in reads of 64 KiB. The file is
// unlinked once open: nothing of it stays, however the answer ends.
std::variant<Response, std::string> file_body(const fs::path& path) {
  // Shared with the stream lambda, which keeps the descriptor alive after this function has
  // returned. O_NOFOLLOW makes the open fail if the last part of the path is a link.
  auto file = std::make_shared<Fd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!*file) return system_text(std::error_code(errno, std::generic_category()));
  std::error_code ignored;
  fs::remove(path, ignored);
  Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/zip");
  // Each call gives the next piece, and nullopt ends the body. A file of 150 KiB comes as 64, 64
  // and 22 KiB, then nullopt.
  r.stream = [file]() -> asio::awaitable<std::optional<std::string>> {
    std::string buf(64 * 1024, '\0');
    ssize_t n = 0;
    do {
      n = ::read(file->get(), buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    // The status was set to 200 before the first read, so an error here can only break the stream
    // off.
    if (n < 0) throw std::system_error(errno, std::generic_category());
    if (n == 0) co_return std::nullopt;
    // Cut to what was read; otherwise the last piece would carry zero bytes that are not part of
    // the zip.
    buf.resize(static_cast<std::size_t>(n));
    co_return buf;
  };
  return r;
}

struct PackQuery {
  std::string kind;
  std::string id;

  static constexpr const char* record_name = "PackQuery";
  static PackQuery read(RecordReader& r) { return PackQuery{r.text("kind"), r.text("id")}; }
};

std::once_flag g_sweep_once;

// Kept out of the route coroutines: no co_return from a handler there.
std::variant<fs::path, std::string> data_dir_or_error() {
  try {
    return app_data_dir();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

// ---- cards --------------------------------------------------------------------------

ordered_json WorkCard::to_json() const {
  // nodeCount is left out, not written as null, when a card has none, as with grid rows.
  ordered_json o;
  o["kind"] = work_kind_text(kind);
  o["id"] = id;
  o["name"] = name;
  o["groupName"] = group_name;
  o["updatedAt"] = updated_at;
  o["fileCount"] = file_count;
  o["byteSize"] = byte_size;
  if (node_count) o["nodeCount"] = *node_count;
  return o;
}

// Strict about the seven required fields: one that is missing or of the wrong type rejects the
// whole card. Unknown fields are ignored.
std::optional<WorkCard> WorkCard::from_json(const json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto text = [&v](const char* key) -> const std::string* {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const auto count = [&v](const char* key) -> std::optional<std::uint64_t> {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  const std::string* kind = text("kind");
  const std::string* id = text("id");
  const std::string* name = text("name");
  const std::string* group = text("groupName");
  const auto updated = count("updatedAt");
  const auto files = count("fileCount");
  const auto bytes = count("byteSize");
  if (!kind || !id || !name || !group || !updated || !files || !bytes) return std::nullopt;
  const std::optional<WorkKind> k = parse_work_kind(*kind);
  if (!k) return std::nullopt;
  // The values go by position, so their order must follow WorkCard's; swapping two of the texts
  // would still compile.
  WorkCard card{*k, *id, *name, *group, *updated, *files, *bytes, std::nullopt};
  auto nodes = v.find("nodeCount");
  // Absent or null means no count, 3 is taken as 3, and the text "3" rejects the card.
  if (nodes != v.end() && !nodes->is_null()) {
    card.node_count = count("nodeCount");
    if (!card.node_count) return std::nullopt;
  }
  return card;
}

std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> summarize_payload(const fs::path& root, const json& work) {
  auto chosen = pack_files(root, work);
  const auto* sel = std::get_if<PackSelection>(&chosen);
  // Anything but a selection, such as a work too big to pack, gives zeros instead of an error, so
  // the work still gets its card.
  if (sel == nullptr) return {0, 0, 0};
  std::uint64_t newest = 0;
  for (const PackedFile& f : sel->files) {
    struct stat st {};
    // A file that vanished after the selection still counts in number and size and only gives no
    // time. Times before 1970 are skipped because they would turn into huge unsigned values.
    if (::stat(f.source.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) continue;
    // 1,700,000,000 s and 250,000,000 ns give 1,700,000,000,250 ms.
    const std::uint64_t ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                             static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
    newest = std::max(newest, ms);
  }
  return {sel->files.size(), sel->total, newest};
}

std::vector<WorkCard> grid_cards(const fs::path& root, const json& tasks) {
  return cards_of(root, tasks, WorkKind::GridRow);
}

std::vector<WorkCard> graph_cards(const fs::path& root, const json& graphs) {
  return cards_of(root, graphs, WorkKind::CanvasGraph);
}

std::vector<WorkCard> catalog_from_files(const fs::path& root) {
  std::vector<WorkCard> cards;
  // Rows are collected first, and the stable sort below keeps that order among equal times.
  for (WorkKind kind : {WorkKind::GridRow, WorkKind::CanvasGraph}) {
    if (std::optional<json> doc = read_store(root, kind)) {
      std::vector<WorkCard> some = store_cards(root, *doc, kind);
      cards.insert(cards.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
    }
  }
  std::stable_sort(cards.begin(), cards.end(),
                   [](const WorkCard& a, const WorkCard& b) { return a.updated_at > b.updated_at; });
  // Cut after sorting, so the oldest go: of 130 cards the last 30 are dropped.
  if (cards.size() > kCatalogCardLimit) cards.resize(kCatalogCardLimit);
  return cards;
}

// Builds the cards of the whole store first, because they apply the sharing rule and the fallback
// names, and then goes back to the document for the work itself, which a card does not hold.
std::optional<FoundWork> find_payload(const fs::path& root, WorkKind kind, const std::string& id) {
  std::optional<json> doc = read_store(root, kind);
  if (!doc) return std::nullopt;
  const std::vector<WorkCard> cards = store_cards(root, *doc, kind);
  auto card = std::find_if(cards.begin(), cards.end(), [&id](const WorkCard& c) { return c.id == id; });
  if (card == cards.end()) return std::nullopt;
  for (const json& work : member_array(*doc, kind == WorkKind::CanvasGraph ? "graphs" : "rows")) {
    if (!work.is_object()) continue;
    auto wid = work.find("id");
    if (wid != work.end() && wid->is_string() && wid->get_ref<const std::string&>() == id) {
      return FoundWork{work, card->name, card->group_name};
    }
  }
  return std::nullopt;
}

Response json_err(unsigned status, const std::string& message) {
  ordered_json body;
  body["error"] = message;
  return Response::json(status, body);
}

// ---- routes -------------------------------------------------------------------------

asio::awaitable<Response> catalog_http(std::shared_ptr<LanRuntime> self) {
  if (!self->visible()) co_return json_err(403, kHiddenText);
  std::variant<fs::path, std::string> dir = data_dir_or_error();
  if (const auto* err = std::get_if<std::string>(&dir)) co_return json_err(500, *err);
  const fs::path root = std::get<fs::path>(dir);
  // `root` lives in the coroutine frame, which lasts until the await is over, so capturing it by
  // reference holds.
  std::vector<WorkCard> cards = co_await run_blocking(self->rt(), [&root] { return catalog_from_files(root); });
  ordered_json items = ordered_json::array();
  // The server's own key order is the sorted one; readers take either.
  for (const WorkCard& c : cards) items.push_back(ordered_json(json(c.to_json())));
  ordered_json body;
  body["items"] = std::move(items);
  co_return Response::json(200, body);
}

asio::awaitable<Response> pack_http(std::shared_ptr<LanRuntime> self, Request& req) {
  if (!self->visible()) co_return json_err(403, kHiddenText);
  const PackQuery query = read_query_of<PackQuery>(req);
  const std::optional<WorkKind> kind = parse_work_kind(query.kind);
  if (!kind) co_return json_err(400, kNoSuchWorkText);
  if (trim_unicode(query.id).empty()) co_return json_err(404, kNoSuchWorkText);
  std::variant<fs::path, std::string> dir = data_dir_or_error();
  if (const auto* err = std::get_if<std::string>(&dir)) co_return json_err(500, *err);
  const fs::path root = std::get<fs::path>(dir);
  const std::string id = query.id;
  // Asked before taking a slot, so a request for an unknown work gets its 404 without waiting
  // behind running builds.
  const bool found = co_await run_blocking(self->rt(), [&] { return find_payload(root, *kind, id).has_value(); });
  if (!found) co_return json_err(404, kNoSuchWorkText);

  fs::path target;
  std::optional<std::string> failure;
  {
    // Held for the build alone. The block ends before the answer is streamed, so a slow download
    // does not occupy a slot.
    std::unique_ptr<PackSlot> slot = co_await take_pack_slot();
    failure = co_await run_blocking(self->rt(), [&]() -> std::optional<std::string> {
      try {
        // Written where the work folder leads, which is checked to lie inside.
        DataRoot data;
        open_data_root(data);
        fs::path work_dir;
        open_data_folder(data, kWorkDir, "无法创建临时目录: ", O_PATH, &work_dir);
        // The random part keeps two builds of the same work from writing to one file.
        target = work_dir / ("out-" + random_uuid_v4() + ".zip");
        // Looked up again because the wait for a slot can be long, and the work may have been
        // deleted or unshared meanwhile.
        std::optional<FoundWork> work = find_payload(root, *kind, id);
        if (!work) return std::string(kNoSuchWorkText);
        write_pack_file(root, std::move(work->work), *kind, id, work->name, work->group, target);
        return std::nullopt;
      } catch (const std::exception& e) {
        std::error_code ignored;
        // Clears away a half-written pack. `target` is still empty when the failure came before a
        // name was chosen.
        if (!target.empty()) fs::remove(target, ignored);
        return std::string(e.what());
      }
    });
  }
  if (failure) {
    // Failures arrive as text only, so the status is picked by searching it: "太大" gives 413, "没有"
    // gives 404, the rest 500. Rewording those messages where they are made changes the status
    // sent here.
    if (failure->find("太大") != std::string::npos) co_return json_err(413, kTooBigText);
    if (failure->find("没有") != std::string::npos) co_return json_err(404, kNoSuchWorkText);
    co_return json_err(500, *failure);
  }
  std::variant<Response, std::string> body = file_body(target);
  // file_body unlinks the pack only once it is open, so after a failed open the file has to be
  // removed here.
  if (auto* err = std::get_if<std::string>(&body)) {
    std::error_code ignored;
    fs::remove(target, ignored);
    co_return json_err(500, *err);
  }
  co_return std::move(std::get<Response>(body));
}

void sweep_work_dir_once() {
  // call_once would run the sweep again on the next call if it threw. Catching inside makes a
  // failed sweep count as the one try and keeps the error from the caller.
  std::call_once(g_sweep_once, [] {
    try {
      // A link planted there goes as a link: nothing it leads to is touched.
      DataRoot data;
      open_data_root(data);
      remove_tree_at(data.fd(), kWorkDir);
    } catch (const std::exception&) {
    }
  });
}

}  // namespace lv::lan
