#pragma once
// The connection test: one real text or image sent to a robot's group, with
// the steps it reached. For a saved robot its outcome may be recorded as the
// robot's last test.
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"

namespace lv {
class AppContext;
class Args;
}  // namespace lv

namespace lv::webhook {

struct TestStep {
  std::string label;  // "获取凭证", "上传图片", "发到群里"
  bool ok = false;
  std::optional<std::string> message;  // for a failed step
};

// Appends the failed step {"发到群里", false, message}.
void push_step(std::vector<TestStep>& steps, const std::string& message);

// The test_webhook command: {ok, steps}.
boost::asio::awaitable<json> test_webhook(AppContext& ctx, const Args& args);

}  // namespace lv::webhook
