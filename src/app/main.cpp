// lumavesta            the desktop window
// lumavesta serve      the same page in a browser on 127.0.0.1
// lumavesta invoke     one command, headless
// lumavesta --help, --version
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <curl/curl.h>

#include "app/usage.hpp"
#include "shell/invoke/invoke.hpp"
#include "shell/serve/serve.hpp"

namespace {

// The window door lives in a module of its own: GTK and WebKitGTK (tens of
// megabytes the other doors never use) load only with it. The build tree has it
// beside the executable, an install in its own folder under lib/.
constexpr const char* kWindowModule = "lumavesta-window.so";

int run_window_module(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("找不到程序自身的位置：" + ec.message());
  const fs::path beside = self.parent_path() / kWindowModule;
  const fs::path installed = (self.parent_path() / LUMAVESTA_WINDOW_MODULE_DIR / kWindowModule).lexically_normal();
  const fs::path& path = fs::exists(beside, ec) ? beside : installed;
  if (!fs::exists(path, ec)) {
    throw std::runtime_error("找不到窗口模块 " + beside.string() + " 或 " + installed.string());
  }
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) throw std::runtime_error(::dlerror());
  using Entry = int (*)(int, char**);
  auto entry = reinterpret_cast<Entry>(::dlsym(module, "lumavesta_window_main"));
  if (entry == nullptr) throw std::runtime_error(::dlerror());
  // Never unloaded: GTK keeps threads and handlers of its own to the end.
  return entry(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(lv::app::kHelpText, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(lv::app::kVersionText, stdout);
    return 0;
  }
  try {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int code = 0;
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
      code = lv::shell::run_serve(argc, argv);
    } else if (argc >= 2 && std::strcmp(argv[1], "invoke") == 0) {
      code = lv::shell::run_invoke(argc, argv);
    } else {
      code = run_window_module(argc, argv);
    }
    curl_global_cleanup();
    return code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "运行应用失败：%s\n", e.what());
    return 101;
  }
}
