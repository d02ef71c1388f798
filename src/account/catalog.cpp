// The model catalog of the product service (catalog_has_remote,
// fetch_server_catalog). Only fetched here: the page checks and caches it.
#include "account/account.hpp"
#include "account/commands.hpp"
#include "account/device.hpp"
#include "account/service.hpp"
#include "account/sign_in.hpp"
#include "base/text.hpp"
#include "bridge/dispatcher.hpp"
#include "core/errors.hpp"
#include "net/http_client.hpp"

namespace lv {

namespace {

constexpr auto kCatalogTimeout = std::chrono::seconds(20);

// The verified address of the account, or "" (also when the file cannot
// be read: the catalog never fails for it).
std::string catalog_email() {
  try {
    const account::AccountFile a = account::read_file(account::Token::Skip);
    const std::string email(trim_unicode(a.email));
    if (a.email_verified_at != 0 && !email.empty() && email_ok(email)) return email;
  } catch (const CommandError&) {
  }
  return "";
}

json catalog_has_remote(AppContext&, const Args&) { return service_is_remote(); }

boost::asio::awaitable<json> fetch_server_catalog(AppContext& ctx, const Args&) {
  if (!service_is_remote()) throw CommandError("本地模式没有远程清单");
  const std::string url = service_url("/catalog/models.json");
  Runtime& rt = ctx.runtime();
  const std::string email = co_await run_blocking(rt, [] { return catalog_email(); });
  const std::string hash = co_await run_blocking(rt, [] { return device_hash(); });
  if (!starts_with_ascii_ci(url, "https://") && !starts_with_ascii_ci(url, "http://")) {
    throw CommandError("清单地址必须以 http:// 或 https:// 开头");
  }
  HttpRequest req;
  req.url = url + "?email=" + form_encode(email) + "&deviceHash=" + form_encode(hash);
  req.headers.push_back({"Accept", "application/json"});
  req.timeout = kCatalogTimeout;
  const DocumentTexts texts{"拉取模型清单失败", "远程清单不是合法 JSON"};
  co_return co_await fetch_json_document(rt, std::move(req), texts, BodyText::Utf8);
}

}  // namespace

void register_catalog_commands(Dispatcher& d) {
  d.add_main("catalog_has_remote", catalog_has_remote);
  d.add_task("fetch_server_catalog", fetch_server_catalog);
}

}  // namespace lv
