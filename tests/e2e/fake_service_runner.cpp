// The fake product service as a process of its own, for the page's end-to-end
// tests: they start it beside `lumavesta serve` and script it over a plain
// HTTP control server on loopback.
//
// On start it prints one JSON line:
//   {"control": "http://127.0.0.1:P", "closedPort": N,
//    "env": {"LUMAVESTA_SERVICE_URL": …, "LUMAVESTA_EXTRA_CA": …, "LUMAVESTA_CONNECT_TO": …}}
// Control routes:
//   POST /route     {"method", "path", "status", "body"?, "headers"?: [[name, value], …]}
//                   sets the answer of one route of the service
//   GET  /requests  every request the service received, in order:
//                   [{"method", "path", "query", "headers": [[name, value], …],
//                     "parts": [{"name", "filename"?, "contentType"?, "size", "text"?}, …]}, …]
//                   (parts of a multipart form; "text" for parts without a file name)
//   POST /market    {"serve": true} serves the list and submission routes;
//                   {"item": {…}, "pack"?: base64 zip} adds a market item (with its pack);
//                   {"approve": submission id, "item": {"id", …}} publishes a submission
// It ends (removing its CA) when its standard input closes, or on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "support/fake_service.hpp"
#include "support/loopback_server.hpp"

using nlohmann::json;
using namespace lv::test;

namespace {

ScriptedResponse set_route(FakeProductService& fake, const RecordedRequest& req) {
  const json spec = json::parse(req.body, nullptr, false);
  if (!spec.is_object() || !spec.value("method", json()).is_string() || !spec.value("path", json()).is_string()) {
    return answer(400, {{"Content-Type", "text/plain"}}, "want {method, path, status, body?, headers?}");
  }
  ScriptedResponse r;
  r.status = spec.value("status", 200);
  r.body = spec.value("body", std::string());
  for (const json& h : spec.value("headers", json::array())) {
    if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string()) {
      r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    }
  }
  fake.route(spec["method"].get<std::string>(), spec["path"].get<std::string>(), std::move(r));
  return answer(204, {}, "");
}

ScriptedResponse set_market(FakeProductService& fake, const RecordedRequest& req) {
  const json spec = json::parse(req.body, nullptr, false);
  if (!spec.is_object()) return answer(400, {{"Content-Type", "text/plain"}}, "want an object");
  if (spec.value("serve", false)) fake.serve_market();
  const json item = spec.value("item", json());
  if (spec.contains("approve")) {
    if (!spec["approve"].is_string() || !item.is_object() || !item.value("id", json()).is_string()) {
      return answer(400, {{"Content-Type", "text/plain"}}, "want {approve, item: {id, …}}");
    }
    try {
      fake.approve(spec["approve"].get<std::string>(), item["id"].get<std::string>(), item);
    } catch (const std::exception& e) {
      return answer(404, {{"Content-Type", "text/plain"}}, e.what());
    }
  } else if (item.is_object()) {
    if (!item.value("id", json()).is_string()) return answer(400, {{"Content-Type", "text/plain"}}, "an item needs an id");
    std::optional<std::string> pack;
    if (spec.value("pack", json()).is_string()) {
      pack = lv::base64_decode_strict(spec["pack"].get<std::string>());
      if (!pack) return answer(400, {{"Content-Type", "text/plain"}}, "pack is no base64");
    }
    fake.market_item(item, pack);
  }
  return answer(204, {}, "");
}

ScriptedResponse request_log(const FakeProductService& fake) {
  json out = json::array();
  for (const RecordedRequest& r : fake.requests()) {
    json headers = json::array();
    for (const auto& [k, v] : r.headers) headers.push_back({k, v});
    json parts = json::array();
    for (const MultipartRecord& p : r.parts) {
      json part{{"name", p.name}, {"size", p.data.size()}};
      if (p.filename) part["filename"] = *p.filename;
      if (p.content_type) part["contentType"] = *p.content_type;
      if (!p.filename) part["text"] = p.data;
      parts.push_back(std::move(part));
    }
    out.push_back({{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", headers}, {"parts", parts}});
  }
  return answer(200, {{"Content-Type", "application/json"}}, out.dump());
}

}  // namespace

int main() {
  // Every thread inherits the blocked set, so the signals wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  FakeProductService fake;
  LoopbackServer control;
  control.route("POST", "/route", [&fake](const RecordedRequest& req) { return set_route(fake, req); });
  control.route("POST", "/market", [&fake](const RecordedRequest& req) { return set_market(fake, req); });
  control.route("GET", "/requests", [&fake](const RecordedRequest&) { return request_log(fake); });

  json env = json::object();
  for (const std::string& kv : fake.environment()) {
    const auto eq = kv.find('=');
    env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  std::cout << json{{"control", control.base_url()}, {"closedPort", fake.closed_port()}, {"env", env}}.dump()
            << std::endl;

  // The test closing our standard input (or dying) ends us like a signal does.
  std::thread([] {
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();

  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}
