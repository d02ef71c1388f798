/*
 * Answers the LAN server's requests by mapping each path to a coroutine that works on one shared
 * LanRuntime. Info and register are handled here, while uploads, avatars and shared works go to
 * handlers declared in the included headers.
 */
#include "lan/routes.hpp"

#include "lan/avatars.hpp"
#include "lan/receive.hpp"
#include "lan/work_share.hpp"

namespace lv::lan {

namespace {

// While hidden the device answers no one: 403 with an empty body, and a
// register remembers nothing.
asio::awaitable<Response> info(std::shared_ptr<LanRuntime> self) {
  if (!self->visible()) co_return Response::empty(403);
  co_return Response::json(200, self->device_info(std::nullopt).to_json());
}

asio::awaitable<Response> register_peer(std::shared_ptr<LanRuntime> self, Request& req) {
  DeviceInfo record = co_await read_json_body<DeviceInfo>(req);
  if (!self->visible()) co_return Response::empty(403);
  // Awaited before the answer, so a device that is accepted is in the peer book by the time it
  // reads this one's record.
  co_await self->remember_device(std::move(record), req.peer().address());
  co_return Response::json(200, self->device_info(std::nullopt).to_json());
}

}  // namespace

std::shared_ptr<const Router> lan_router(std::shared_ptr<LanRuntime> self) {
  auto router = std::make_shared<Router>();
  // `info` and `register_peer` take their own copy of `self`, so a request under way keeps the
  // runtime alive until it is answered.
  router->get(kInfoPath, [self](Request&) { return info(self); });
  router->post(kRegisterPath, [self](Request& req) { return register_peer(self, req); });
  router->post(kPrepareUploadPath, [self](Request& req) { return prepare_upload(self, req); });
  router->post(kUploadPath, [self](Request& req) { return upload(self, req); });
  router->post(kCancelPath, [self](Request& req) { return cancel(self, req); });
  router->get(kAvatarPath, [self](Request&) { return avatar_http(self); });
  router->get(kWorkCatalogPath, [self](Request&) { return catalog_http(self); });
  router->get(kWorkPackPath, [self](Request& req) { return pack_http(self, req); });
  return router;
}

}  // namespace lv::lan
