#include "support/fake_service.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <stdexcept>

#include "account/trusted_time.hpp"

namespace lv::test {

namespace {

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
    const auto eq = kv.find('=');
    const std::string name = kv.substr(0, eq);
    vars_.push_back(std::make_unique<ScopedEnv>(name.c_str(), kv.substr(eq + 1)));
  }
}

std::string imf_fixdate(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);  // the C locale's names
  return buf;
}

ScriptedResponse dated(int status, const std::string& date) { return answer(status, {{"Date", date}}, ""); }

}  // namespace lv::test
