/*
 * Stands in for the product service by registering handlers on a LoopbackServer and by building
 * the environment that sends the core to it. Handlers run on the server's thread while tests call
 * the methods from their own, so the time answers sit behind one mutex and the market's items and
 * submissions behind another. Handlers reach this data through their own shared pointers. A posted
 * submission is kept as pending until approve() turns it into a market item with its own routes.
 */
#include "support/fake_service.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <set>
#include <stdexcept>

#include "account/trusted_time.hpp"

namespace lv::test {

namespace {

// The time sites reach the fake under their own names, so a client that checks host names would
// reject any name left out here.
std::vector<std::string> certificate_names() {
  std::vector<std::string> names = {"127.0.0.1", "localhost"};
  for (const std::string& host : FakeProductService::time_site_hosts()) names.push_back(host);
  return names;
}

// A loopback port that nothing listens on: bound, then closed again.
unsigned short closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed port makes the kernel pick a free one, which getsockname() then reads back.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot find a free loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

FakeProductService::FakeProductService()
    : server_(ca_.issue(certificate_names())), closed_port_(closed_loopback_port()) {
  // Copies the shared pointers because mu_ and time_answers_ are declared after server_ and so are
  // destroyed before it, while its thread may still be answering. The Host value must equal a key
  // exactly, port included.
  server_.route("HEAD", "/", [mu = mu_, answers = time_answers_](const RecordedRequest& req) {
    std::lock_guard lock(*mu);
    auto it = answers->find(req.header("Host").value_or(""));
    return it != answers->end() ? it->second : answer(404, {}, "");
  });
}

void FakeProductService::time_site(const std::string& host, ScriptedResponse response) {
  std::lock_guard lock(*mu_);
  (*time_answers_)[host] = std::move(response);
}

std::vector<RecordedRequest> FakeProductService::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  // requests() returns a copy, so moving records out leaves the server's log intact.
  for (RecordedRequest& r : server_.requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> FakeProductService::time_site_hosts() {
  std::vector<std::string> hosts;
  for (const char* site : public_time_sites()) hosts.emplace_back(std::string(site).substr(8));  // "https://"
  return hosts;
}

std::string FakeProductService::connect_to_line(bool refused) const {
  const std::string target = "127.0.0.1:" + std::to_string(refused ? closed_port_ : port());
  std::string line;
  for (const std::string& host : time_site_hosts()) {
    if (!line.empty()) line += ',';
    line += host + ":443:" + target;
  }
  return line;
}

std::vector<std::string> FakeProductService::environment(Pointing how) const {
  return {"LUMAVESTA_SERVICE_URL=" + (how.local_mode ? std::string() : base_url()),
          "LUMAVESTA_EXTRA_CA=" + ca_.pem_file().string(),
          "LUMAVESTA_CONNECT_TO=" + connect_to_line(how.time_sites_refused)};
}

PointCoreAt::PointCoreAt(const FakeProductService& fake, Pointing how) {
  for (const std::string& kv : fake.environment(how)) {
    // Only the first '=' splits, so a value may contain more of them.
    const auto eq = kv.find('=');
    const std::string name = kv.substr(0, eq);
    vars_.push_back(std::make_unique<ScopedEnv>(name.c_str(), kv.substr(eq + 1)));
  }
}

std::string imf_fixdate(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Converts in UTC, as the fixed "GMT" suffix requires; 0 seconds gives "Thu, 01 Jan 1970
  // 00:00:00 GMT".
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);  // the C locale's names
  return buf;
}

ScriptedResponse dated(int status, const std::string& date) { return answer(status, {{"Date", date}}, ""); }

}  // namespace lv::test

namespace lv::test {

struct FakeProductService::Market {
  std::mutex mu;
  std::vector<json> items;  // in the order added
  std::vector<Submission> submissions;
};

namespace {

bool has_bearer(const RecordedRequest& req) {
  const std::optional<std::string> auth = req.header("Authorization");
  // The prefix is 7 characters, so "Bearer x" passes and "Bearer " alone does not; which token it
  // is makes no difference.
  return auth && auth->rfind("Bearer ", 0) == 0 && auth->size() > 7;
}

ScriptedResponse json_answer(int status, const json& body) {
  return answer(status, {{"Content-Type", "application/json"}}, body.dump());
}

}  // namespace

std::string FakeProductService::pack_url(const std::string& id) const { return base_url() + "/packs/" + id + ".zip"; }

void FakeProductService::market_item(json item, std::optional<std::string> pack) {
  // Whichever of this and serve_market() runs first creates the Market, so they can be called in
  // either order.
  if (!market_) market_ = std::make_shared<Market>();
  const std::string id = item.at("id").get<std::string>();
  if (pack) {
    item["packUrl"] = pack_url(id);
    server_.route("GET", "/packs/" + id + ".zip", answer(200, {{"Content-Type", "application/zip"}}, *pack));
  }
  std::shared_ptr<Market> m = market_;
  {
    std::lock_guard lock(m->mu);
    m->items.push_back(item);
  }
  const std::string base = "/templates/market/" + id;
  server_.route("GET", base, json_answer(200, item));
  server_.route("POST", base + "/install", json_answer(200, json::object()));
  // Holds whole Authorization values, so one bearer liking twice counts once. The count starts at
  // 0 whatever the item's own fields say, and m->mu guards this set too.
  auto likes = std::make_shared<std::set<std::string>>();
  auto like = [m, likes](bool on) {
    return [m, likes, on](const RecordedRequest& req) {
      if (!has_bearer(req)) return answer(401, {}, "");
      std::lock_guard lock(m->mu);
      if (on) {
        likes->insert(*req.header("Authorization"));
      } else {
        likes->erase(*req.header("Authorization"));
      }
      return json_answer(200, {{"likeCount", likes->size()}, {"liked", on}});
    };
  };
  server_.route("POST", base + "/like", RouteHandler(like(true)));
  server_.route("DELETE", base + "/like", RouteHandler(like(false)));
}

void FakeProductService::serve_market() {
  if (!market_) market_ = std::make_shared<Market>();
  std::shared_ptr<Market> m = market_;
  server_.route("GET", "/templates/market", [m](const RecordedRequest&) {
    std::lock_guard lock(m->mu);
    return json_answer(200, {{"items", m->items}, {"nextCursor", nullptr}});
  });
  server_.route("GET", "/templates/submissions", [m](const RecordedRequest& req) {
    if (!has_bearer(req)) return answer(401, {}, "");
    std::lock_guard lock(m->mu);
    json items = json::array();
    for (const Submission& s : m->submissions) items.push_back({{"id", s.id}, {"name", s.name}, {"status", s.status}});
    return json_answer(200, {{"items", items}});
  });
  server_.route("POST", "/templates/submissions", [this, m](const RecordedRequest& req) {
    if (!has_bearer(req)) return answer(401, {}, "");
    Submission s;
    for (const MultipartRecord& p : req.parts) {
      if (p.name == "pack") s.zip = p.data;
      if (p.name == "name") s.name = p.data;
      if (p.name == "summary") s.summary = p.data;
    }
    // Covers both a missing pack part and one without bytes.
    if (s.zip.empty()) return json_answer(400, {{"error", "缺少模板包"}});
    s.status = "pending";
    // Held from counting to storing so that ids stay unique: the first is sub-1, and since entries
    // are never removed the count only grows.
    std::lock_guard lock(m->mu);
    s.id = "sub-" + std::to_string(m->submissions.size() + 1);
    m->submissions.push_back(s);
    // A handler can add a route here because the server calls handlers without holding its own
    // mutex.
    server_.route("POST", "/templates/submissions/" + s.id + "/withdraw", [m, id = s.id](const RecordedRequest& r) {
      if (!has_bearer(r)) return answer(401, {}, "");
      std::lock_guard inner(m->mu);
      for (Submission& each : m->submissions) {
        // Only the status changes; a market item already published from this submission stays
        // listed.
        if (each.id == id) each.status = "withdrawn";
      }
      return json_answer(200, {{"ok", true}});
    });
    return json_answer(200, {{"status", s.status}, {"submissionId", s.id}});
  });
}

std::vector<FakeProductService::Submission> FakeProductService::submissions() const {
  if (!market_) return {};
  std::lock_guard lock(market_->mu);
  return market_->submissions;
}

void FakeProductService::approve(const std::string& submission_id, const std::string& market_id, json extra) {
  std::optional<Submission> found;
  {
    // The submission is copied out and the lock released before market_item(), which locks the
    // same non-recursive mutex and would otherwise deadlock.
    std::lock_guard lock(market_->mu);
    for (Submission& s : market_->submissions) {
      if (s.id == submission_id) {
        s.status = "approved";
        found = s;
      }
    }
  }
  if (!found) throw std::runtime_error("no submission " + submission_id);
  json item{{"id", market_id}, {"name", found->name}, {"summary", found->summary}};
  if (extra.is_object()) item.update(extra);
  // Set again after the merge so that extra cannot change the id; market_item() likewise replaces
  // a packUrl from extra.
  item["id"] = market_id;
  market_item(std::move(item), found->zip);
}

}  // namespace lv::test
