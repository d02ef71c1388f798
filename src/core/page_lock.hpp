#pragma once
// One live page per data directory, whatever the door: the window, any serve
// process, any tab. The newest page takes the data directory; the page that
// held it, in this process or another, is told, writes what its stores hold
// and lets go, and only then does the newer page's first message run, so no
// two pages write the same stores each from its own copy.
//
// Across processes the lock is an flock on ".page.lock" in the data
// directory. Its holder listens on ".page.sock" beside it: there a newer page
// asks it to hand over, and it names itself (pid, door, page id). A process
// that ends, however it ends, leaves the lock free.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/runtime.hpp"

namespace lv {

class PageLock {
 public:
  // A page of this process, as the lock sees it.
  class Page {
   public:
    virtual ~Page() = default;
    // A newer page, behind door `by` ("window" or "tab"), takes the data
    // directory: this one writes what its stores hold, then lets go
    // (PageLock::let_go).
    virtual void hand_over(std::string_view by) = 0;
    // Its time is up: from now on it writes nothing.
    virtual void stop() = 0;

   private:
    friend class PageLock;
    std::atomic<bool> gone_{false};
  };

  // How long a page that is told may take to write and let go.
  static constexpr std::chrono::milliseconds kHandOverTime{2000};
  // How long a newer page waits for the holder in another process, which may
  // take its page's time twice (told, then stopped).
  static constexpr std::chrono::milliseconds kAskTime{6000};

  // `dir` is the data directory, or empty when there is none (the rule then
  // holds among this process's pages alone); `door` is what this process's
  // pages are to others: "window" or "tab".
  PageLock(Runtime& rt, std::filesystem::path dir, std::string door);
  ~PageLock();
  PageLock(const PageLock&) = delete;
  PageLock& operator=(const PageLock&) = delete;

  // Makes `page` (`id` names it to other processes) the data directory's
  // page: the one that held it is told and given its time; then `ready` runs,
  // on the runtime's threads. A page that holds it already is ready at once.
  void take(std::shared_ptr<Page> page, std::string id, std::function<void()> ready);

  // `page` has let go: it wrote what it held and stopped, or it ended. Every
  // message it sent must have been handed to the dispatcher by then.
  void let_go(const std::shared_ptr<Page>& page);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lv
