// The template market's commands. Each checks its id before anything else,
// takes the trusted time before any request, and sends the bearer only where
// the service needs to know the user.
#include "templates/commands.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "account/account.hpp"
#include "account/trusted_time.hpp"
#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "core/beneath.hpp"
#include "core/errors.hpp"
#include "core/runtime.hpp"
#include "platform/data_dir.hpp"
#include "store/paths.hpp"
#include "templates/market.hpp"
#include "templates/pack.hpp"

namespace lv {

namespace {

namespace fs = std::filesystem;
using market::send_json;

constexpr std::size_t kMaxTags = 8;
constexpr const char* kDownloadFailed = "下载模板失败";

// Two downloads of one id share its inbox folder, the later one emptying
// it: the later one waits until the earlier has finished.
class BusyIds {
 public:
  // Holding a Lease means the id is in busy_; its destructor takes the id out again, also when the
  // download throws. It keeps a reference to the owner, so the BusyIds must outlive it.
  class Lease {
   public:
    Lease(BusyIds& owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    ~Lease() {
      std::lock_guard lock(owner_.mu_);
      owner_.busy_.erase(id_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

   private:
    BusyIds& owner_;
    std::string id_;
  };

  // Waits by polling: try_take, then a 25 ms timer, until the id is free. The timer suspends the
  // coroutine instead of blocking its thread. Waiters form no queue, so whichever polls first
  // after the release goes next.
  boost::asio::awaitable<std::unique_ptr<Lease>> take(std::string id) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!try_take(id)) {
      timer.expires_after(std::chrono::milliseconds(25));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return std::make_unique<Lease>(*this, std::move(id));
  }

 private:
  bool try_take(const std::string& id) {
    std::lock_guard lock(mu_);
    // insert reports false for an id already present, so testing and claiming are one step under
    // the lock.
    return busy_.insert(id).second;
  }

  std::mutex mu_;
  std::set<std::string> busy_;
};

// One set for the whole process, as leases exclude each other only within the same BusyIds.
BusyIds& downloads_in_flight() {
  static BusyIds ids;
  return ids;
}

// A trimmed text, or none when missing, null or blank.
std::optional<std::string> trimmed(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string_view t = trim_unicode(*raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Joins prefix, checked id and suffix: id "a1" with "/templates/market/" and "/like" gives
// "/templates/market/a1/like". safe_id throws before a path exists, so an id can't bring in a
// slash or a query.
std::string id_path(const char* prefix, const Args& args, const char* suffix = "") {
  return prefix + market::safe_id(args.text("id")) + suffix;
}

boost::asio::awaitable<json> template_market_list(AppContext& ctx, const Args& args) {
  const std::optional<std::string> cursor = trimmed(args.opt_text("cursor"));
  const std::optional<std::string> q = trimmed(args.opt_text("q"));
  std::string query;
  if (cursor) query = "cursor=" + market::urlencoding_lite(*cursor);
  // The "&" is added only after a cursor: cursor "c1" and q "cat" give "cursor=c1&q=cat", q alone
  // gives "q=cat". Blank values were already turned into none by trimmed.
  if (q) query += (query.empty() ? "" : "&") + std::string("q=") + market::urlencoding_lite(*q);
  const std::string path = query.empty() ? "/templates/market" : "/templates/market?" + query;
  co_return co_await send_json(ctx.runtime(), "GET", path, std::nullopt, market::Bearer::None);
}

boost::asio::awaitable<json> template_market_get(AppContext& ctx, const Args& args) {
  const std::string id = args.text("id");
  co_return co_await market::template_market_get(ctx.runtime(), id);
}

boost::asio::awaitable<json> template_market_like(AppContext& ctx, const Args& args) {
  const std::string path = id_path("/templates/market/", args, "/like");
  co_return co_await send_json(ctx.runtime(), "POST", path, std::nullopt, market::Bearer::Required);
}

boost::asio::awaitable<json> template_market_unlike(AppContext& ctx, const Args& args) {
  const std::string path = id_path("/templates/market/", args, "/like");
  co_return co_await send_json(ctx.runtime(), "DELETE", path, std::nullopt, market::Bearer::Required);
}

boost::asio::awaitable<json> template_market_installed(AppContext& ctx, const Args& args) {
  const std::string path = id_path("/templates/market/", args, "/install");
  co_return co_await send_json(ctx.runtime(), "POST", path, std::nullopt, market::Bearer::None);
}

boost::asio::awaitable<json> template_my_submissions(AppContext& ctx, const Args&) {
  co_return co_await send_json(ctx.runtime(), "GET", "/templates/submissions", std::nullopt, market::Bearer::Required);
}

boost::asio::awaitable<json> template_withdraw(AppContext& ctx, const Args& args) {
  const std::string path = id_path("/templates/submissions/", args, "/withdraw");
  co_return co_await send_json(ctx.runtime(), "POST", path, std::nullopt, market::Bearer::Required);
}

// Answers whether a session is valid after a refresh. An invalid one is {"ok": false}, not an
// error, though a CommandError from the refresh still reaches the caller.
boost::asio::awaitable<json> template_session(AppContext& ctx, const Args&) {
  Runtime& rt = ctx.runtime();
  const std::uint64_t now = (co_await trusted_now(rt)).now_ms;
  const bool ok = co_await account::session_refresh(rt, now);
  co_return json{{"ok", ok}};
}

// The pack zip at `url`: https all the way, no bearer, at most 80 MiB
// counted as it arrives.
boost::asio::awaitable<std::string> fetch_pack(Runtime& rt, const std::string& url) {
  HttpClient& client = http_client();
  // The scheme is checked here before a request is built; https_only below goes with the request
  // into the client.
  if (!starts_with_ascii_ci(url, "https://")) throw CommandError(kDownloadFailed);
  HttpRequest req;
  req.url = url;
  req.https_only = true;
  req.timeout = client.settings().timeout;
  struct Received {
    long status = 0;
    bool oversized = false;
    std::string body;
  };
  // Shared ownership, because the handlers are moved into the client while this coroutine still
  // reads the status, the flag and the body afterwards.
  auto got = std::make_shared<Received>();
  StreamHandlers handlers;
  handlers.on_head = [got](long status, const std::vector<HttpHeader>&) { got->status = status; };
  handlers.on_chunk = [got](std::string_view chunk) {
    // The body of an unsuccessful answer isn't collected. The status is 0 until on_head has run,
    // so a chunk before the head would be refused too.
    if (got->status < 200 || got->status > 299) return false;
    // Comparing with the room left can't wrap, as the body never grows past the limit. With
    // 83,886,000 bytes held, 80 are left: a chunk of 80 fits, one of 81 is refused.
    if (chunk.size() > market::kZipMaxBytes - got->body.size()) {
      got->oversized = true;
      return false;
    }
    got->body.append(chunk);
    return true;
  };
  try {
    co_await client.stream(rt, std::move(req), std::move(handlers), std::chrono::milliseconds(0));
  } catch (const HttpError&) {
    // The flag tells a stop for size apart from a failed transfer, so the user reads the right
    // reason.
    throw CommandError(got->oversized ? market::kZipTooLarge : kDownloadFailed);
  }
  // Needed besides the check in on_chunk: an unsuccessful answer with an empty body never reaches
  // that handler.
  if (got->status < 200 || got->status > 299) throw CommandError(kDownloadFailed);
  co_return std::move(got->body);
}

// The item's tag names: trimmed "name" texts of its tag objects, at most 8.
json tag_names(const json& item) {
  json names = json::array();
  const json* tags = item.is_object() && item.contains("tags") ? &item["tags"] : nullptr;
  if (tags == nullptr || !tags->is_array()) return names;
  for (const json& tag : *tags) {
    // Counts accepted names, so malformed or blank tags don't use up one of the eight places.
    if (names.size() == kMaxTags) break;
    if (!tag.is_object() || !tag.contains("name") || !tag["name"].is_string()) continue;
    std::string_view name = trim_unicode(tag["name"].get_ref<const std::string&>());
    if (!name.empty()) names.push_back(std::string(name));
  }
  return names;
}

// The id's inbox folder, emptied and held open. The inbox is emptied only
// in the data directory's own template-inbox: a link at its place is not
// walked (not even one that stays inside), and a link at the id's folder,
// or inside it, is removed as a link.
struct Inbox {
  fs::path path;
  Fd fd;
};

Inbox fresh_inbox(const std::string& id) {
  const std::string failure = "无法创建临时目录: ";
  DataRoot root;
  open_data_root(root);
  Fd inbox;
  if (int err = open_folder_below(root.fd(), market::kInboxDir, true, inbox)) {
    if (err == ELOOP) throw CommandError(failure + market::kInboxDir + " 是一个链接，应用只清理自己的文件夹");
    throw CommandError(failure + std::error_code(err, std::generic_category()).message());
  }
  // Must come before the id's folder is opened: unpack expects it empty, and files of an earlier
  // download would otherwise stay beside the new ones.
  remove_tree_at(inbox.get(), id.c_str());
  // unpack writes through the descriptor; the path only serves to name the files in its answer.
  Inbox out{root.path() / market::kInboxDir / id, Fd()};
  if (int err = open_folder_below(inbox.get(), id, true, out.fd)) {
    throw CommandError(failure + std::error_code(err, std::generic_category()).message());
  }
  return out;
}

boost::asio::awaitable<ordered_json> template_market_download(AppContext& ctx, const Args& args) {
  Runtime& rt = ctx.runtime();
  const std::string id = market::safe_id(args.text("id"));
  // Held until the coroutine ends, so it covers the emptying of the folder and the unpacking. It
  // is taken before the item is fetched, so a waiting download reads the item only once its turn
  // comes.
  const auto lease = co_await downloads_in_flight().take(id);
  const json item = co_await market::template_market_get(rt, id);
  if (!item.is_object() || !item.contains("packUrl") || !item["packUrl"].is_string()) {
    throw CommandError("没有可下载的模板包");
  }
  const std::string zip = co_await fetch_pack(rt, item["packUrl"].get<std::string>());
  // File work runs off the coroutine. Capturing by reference works because this frame, with id and
  // zip, stays alive while it awaits the result.
  ordered_json result = co_await run_blocking(rt, [&] {
    const Inbox inbox = fresh_inbox(id);
    return market::unpack(zip, inbox.fd.get(), inbox.path);
  });
  // The tags come from the market's item, not from the zip, and are added to the "pack" and
  // "files" that unpack answers.
  result["tags"] = tag_names(item);
  co_return result;
}

// Checks the fields and the number of files, packs the zip, and only then asks for the time and
// the token. Bad input or a missing asset therefore fails before any request is sent.
boost::asio::awaitable<json> template_submit(AppContext& ctx, const Args& args) {
  const json pack = args.any("pack");
  args.any("files");  // required, even when empty
  const std::vector<market::ExportFile> files =
      args.opt_record_list<market::ExportFile>("files").value_or(std::vector<market::ExportFile>{});
  const std::string name(trim_unicode(args.text("name")));
  const std::string summary(trim_unicode(args.text("summary")));
  if (name.empty()) throw CommandError("先写名称");
  if (summary.empty()) throw CommandError("先补说明");
  if (files.size() > market::kMaxAssets) throw CommandError(market::kTooManyAssets);

  Runtime& rt = ctx.runtime();
  // Reads the asset files and builds the zip in memory on a blocking thread; pack and files are
  // borrowed from this frame.
  std::string zip = co_await run_blocking(rt, [&] { return market::zip_pack(pack, files); });
  const std::uint64_t now = (co_await trusted_now(rt)).now_ms;
  HttpRequest req;
  req.method = "POST";
  req.url = service_url("/templates/submissions");
  req.multipart.push_back(MultipartPart{"pack", std::move(zip), "pack.zip", "application/zip"});
  req.multipart.push_back(MultipartPart{"name", name, {}, {}});
  req.multipart.push_back(MultipartPart{"summary", summary, {}, {}});
  HttpClient& client = http_client();
  const std::string token = co_await market::bearer_token(rt, now);
  // A submission has no anonymous form, so a token that can't be attached ends it here.
  if (!add_bearer(req, token)) throw CommandError(market::kSignInAgain);
  // With false, a blank 2xx body counts as unparsable instead of as {}.
  co_return co_await market::exchange(rt, client, std::move(req), "送审失败", false);
}

}  // namespace

void register_template_market_commands(Dispatcher& d) {
  d.add_task("template_market_list", template_market_list);
  d.add_task("template_market_get", template_market_get);
  d.add_task("template_market_like", template_market_like);
  d.add_task("template_market_unlike", template_market_unlike);
  d.add_task("template_market_installed", template_market_installed);
  d.add_task("template_my_submissions", template_my_submissions);
  d.add_task("template_withdraw", template_withdraw);
  d.add_task("template_session", template_session);
  d.add_task("template_market_download", template_market_download);
  d.add_task("template_submit", template_submit);
}

}  // namespace lv
