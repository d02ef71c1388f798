/*
 * Keeps a duplicate-free list of root folders behind a mutex; readers get a copy they can walk
 * without the lock.
 */
#include "core/context.hpp"

#include <algorithm>

namespace lv {

void AssetScope::allow_root(const std::filesystem::path& root) {
  std::lock_guard lock(mu_);
  if (std::find(roots_.begin(), roots_.end(), root) == roots_.end()) roots_.push_back(root);
}

std::vector<std::filesystem::path> AssetScope::extra_roots() const {
  std::lock_guard lock(mu_);
  return roots_;
}

}  // namespace lv
