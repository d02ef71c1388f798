#pragma once
// Masking of secrets in every log line and every network error text.
#include <string>
#include <string_view>

namespace lv {

// Hides API keys, bearer tokens and webhook secrets in `text`.
std::string sanitize(std::string_view text);

// The webhook passes that sanitize ends with.
std::string mask_webhook_secrets(std::string_view text);

// A platform's message for display: masked, then cut to its first 80
// characters followed by "…" when it is longer.
std::string clip_message(std::string_view text);

}  // namespace lv
