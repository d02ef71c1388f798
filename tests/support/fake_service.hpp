#pragma once
// The product service as the core sees it: a loopback HTTPS server with a
// certificate from a run-time CA, for 127.0.0.1 and the public time sites.
// Each test scripts the routes it needs (status, body, headers such as
// Date, delay, stall, a gate); unrouted requests get 404 without a Date.
// Every request is logged (method, path, query, headers, body, multipart
// parts).
//
// PointCoreAt points this process at it; environment() gives the same as
// KEY=VALUE lines for a child `lumavesta`. Either way the public time sites
// reach the fake (or a closed port) through LUMAVESTA_CONNECT_TO, so no
// test touches the internet.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

#include "support/loopback_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

namespace lv::test {

struct Pointing {
  bool local_mode = false;       // LUMAVESTA_SERVICE_URL set, but empty
  bool time_sites_refused = false;  // the public time sites go to a closed port
};

class FakeProductService {
 public:
  FakeProductService();

  unsigned short port() const { return server_.port(); }
  // "https://127.0.0.1:{port}"
  std::string base_url() const { return server_.base_url(); }

  void route(const std::string& method, const std::string& path, ScriptedResponse response) {
    server_.route(method, path, std::move(response));
  }
  void route(const std::string& method, const std::string& path, RouteHandler handler) {
    server_.route(method, path, std::move(handler));
  }

  // Time probes arrive as HEAD "/" with the site in the Host header: this
  // answers the probes whose Host is `host` ("www.baidu.com", or
  // "127.0.0.1:{port}" for the fake itself as the relay station).
  void time_site(const std::string& host, ScriptedResponse response);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The requests to one path, in order.
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  // Until the `n`-th request to `path` has arrived (its answer may still be
  // held back).
  bool wait_for(const std::string& path, std::size_t n = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return server_.wait_for_path(path, n, timeout);
  }

  // ---- the template market ----
  // Serves `item` (an object with an "id") at GET /templates/market/{id},
  // with its like (POST and DELETE …/like, a bearer required, answering
  // {"likeCount","liked"}) and install routes. With `pack`, the item's
  // "packUrl" becomes pack_url(id), where the fake serves those bytes.
  void market_item(json item, std::optional<std::string> pack = std::nullopt);
  // "https://127.0.0.1:{port}/packs/{id}.zip"
  std::string pack_url(const std::string& id) const;
  // The routes of the list and of submissions: GET /templates/market (the
  // items, in the order added; the query is only recorded),
  // POST /templates/submissions (a bearer and a "pack" part required; keeps
  // the submission as "pending", answers {"status","submissionId"}),
  // GET /templates/submissions and POST /templates/submissions/{id}/withdraw.
  void serve_market();
  struct Submission {
    std::string id;
    std::string name;
    std::string summary;
    std::string zip;
    std::string status;
  };
  std::vector<Submission> submissions() const;
  // Publishes a submission as the market item `market_id`, its zip the pack;
  // `extra` adds or replaces fields of the item (a cover, tags, likes).
  void approve(const std::string& submission_id, const std::string& market_id, json extra = json::object());

  // A loopback port nothing listens on (to refuse connections).
  unsigned short closed_port() const { return closed_port_; }

  // The host names of the public time sites, in the core's order.
  static std::vector<std::string> time_site_hosts();
  // LUMAVESTA_CONNECT_TO sending every public time site here, or to a
  // closed port.
  std::string connect_to_line(bool refused = false) const;
  // LUMAVESTA_SERVICE_URL, LUMAVESTA_EXTRA_CA and LUMAVESTA_CONNECT_TO as
  // KEY=VALUE lines.
  std::vector<std::string> environment(Pointing how = {}) const;

 private:
  TestCa ca_;
  LoopbackServer server_;
  unsigned short closed_port_ = 0;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, ScriptedResponse>> time_answers_ =
      std::make_shared<std::map<std::string, ScriptedResponse>>();
  struct Market;
  std::shared_ptr<Market> market_;
};

// Sets FakeProductService::environment() in this process for its lifetime.
class PointCoreAt {
 public:
  explicit PointCoreAt(const FakeProductService& fake, Pointing how = {});

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// The IMF-fixdate of `seconds` since the epoch ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string imf_fixdate(std::int64_t seconds);

// A scripted answer that carries only a Date header.
ScriptedResponse dated(int status, const std::string& date);

}  // namespace lv::test
