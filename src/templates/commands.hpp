#pragma once
namespace lv {
class Dispatcher;
// template_market_list, template_market_get, template_market_like,
// template_market_unlike, template_market_installed, template_my_submissions,
// template_withdraw, template_session, template_market_download,
// template_submit (tasks).
void register_template_market_commands(Dispatcher& d);
}  // namespace lv
