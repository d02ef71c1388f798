#pragma once
// The LAN server's routes, sharing the running service.
#include <memory>

#include "lan/runtime.hpp"
#include "lan/server.hpp"

namespace lv::lan {

std::shared_ptr<const Router> lan_router(std::shared_ptr<LanRuntime> self);

}  // namespace lv::lan
