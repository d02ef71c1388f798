#pragma once
namespace lv::shell {
// `lumavesta invoke NAME [ARGS_JSON]`: one command through the dispatcher,
// channel messages as JSON lines on stdout, then the reply (exit 0) or the
// error text (exit 1).
int run_invoke(int argc, char** argv);
}  // namespace lv::shell
