#pragma once
namespace lv::shell {
// `lumavesta serve [--port N] [--open]`: the page in a browser on 127.0.0.1.
int run_serve(int argc, char** argv);
}  // namespace lv::shell
