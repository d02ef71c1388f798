// Public JSON documents: the agreement, the notices, any JSON address, and
// the download page's address. No credentials go out and nothing is stored.
#include "account/service.hpp"
#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "core/errors.hpp"
#include "service/commands.hpp"

namespace lv {

namespace {

struct Document {
  const char* bad_address;
  DocumentTexts texts;
  std::chrono::milliseconds timeout;
};

const Document kAgreement{"协议地址必须以 http:// 或 https:// 开头",
                          {"拉取用户协议失败", "远程协议不是合法 JSON"}, std::chrono::seconds(8)};
const Document kNotices{"通知地址必须以 http:// 或 https:// 开头",
                        {"拉取通知失败", "远程通知不是合法 JSON"}, std::chrono::seconds(20)};
const Document kPublicJson{"清单地址必须以 http:// 或 https:// 开头",
                           {"拉取模型清单失败", "远程清单不是合法 JSON"}, std::chrono::seconds(20)};

// The service's address of `path`, or the local-mode failure.
std::string service_address(const char* local_mode, std::string_view path) {
  if (!service_is_remote()) throw CommandError(local_mode);
  return service_url(path);
}

boost::asio::awaitable<json> fetch(Runtime& rt, const Document& doc, std::string url) {
  // The scheme exactly as written: "HTTPS://" is refused too.
  if (!starts_with(url, "https://") && !starts_with(url, "http://")) throw CommandError(doc.bad_address);
  HttpRequest req;
  req.url = std::move(url);
  req.headers.push_back({"Accept", "application/json"});
  req.timeout = doc.timeout;
  co_return co_await fetch_json_document(rt, std::move(req), doc.texts, BodyText::Declared);
}

boost::asio::awaitable<json> fetch_agreement(AppContext& ctx, const Args&) {
  std::string url = service_address("本地模式没有远程协议", "/agreement");
  co_return co_await fetch(ctx.runtime(), kAgreement, std::move(url));
}

boost::asio::awaitable<json> fetch_notices(AppContext& ctx, const Args&) {
  std::string url = service_address("本地模式没有通知", "/notices");
  co_return co_await fetch(ctx.runtime(), kNotices, std::move(url));
}

boost::asio::awaitable<json> fetch_public_json(AppContext& ctx, const Args& args) {
  std::string url(trim_unicode(args.text("url")));
  co_return co_await fetch(ctx.runtime(), kPublicJson, std::move(url));
}

json notices_download_url(AppContext&, const Args&) { return service_address("本地模式没有下载地址", "/dl/win"); }

}  // namespace

void register_document_commands(Dispatcher& d) {
  d.add_task("fetch_agreement", fetch_agreement);
  d.add_task("fetch_notices", fetch_notices);
  d.add_task("fetch_public_json", fetch_public_json);
  d.add_main("notices_download_url", notices_download_url);
}

}  // namespace lv
