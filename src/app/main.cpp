// lumavesta            the desktop window
// lumavesta serve      the same page in a browser on 127.0.0.1
// lumavesta invoke     one command, headless
#include <cstdio>
#include <cstring>
#include <exception>

#include <curl/curl.h>

#include "shell/gtk/window.hpp"
#include "shell/invoke/invoke.hpp"
#include "shell/serve/serve.hpp"

int main(int argc, char** argv) {
  try {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int code = 0;
    if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
      code = lv::shell::run_serve(argc, argv);
    } else if (argc >= 2 && std::strcmp(argv[1], "invoke") == 0) {
      code = lv::shell::run_invoke(argc, argv);
    } else {
      code = lv::shell::run_window(argc, argv);
    }
    curl_global_cleanup();
    return code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "运行应用失败：%s\n", e.what());
    return 101;
  }
}
