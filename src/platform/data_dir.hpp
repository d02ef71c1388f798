#pragma once
// Where the application keeps its data: the platform's per-user data folder.
#include <filesystem>

namespace lv {

inline constexpr const char* kBundleId = "com.lumavesta.desktop";

// Resolves (and creates) the application data directory:
// $LUMAVESTA_DATA_DIR, else $XDG_DATA_HOME/com.lumavesta.desktop, else
// ~/.local/share/com.lumavesta.desktop. Resolved afresh on every call. A
// directory it creates is readable by the user alone (it holds key files).
// Throws CommandError("无法定位应用数据目录: …" / "无法创建应用数据目录: …").
std::filesystem::path app_data_dir();

// The same path, resolved without creating anything.
std::filesystem::path app_data_dir_path();

// The folder the data directory lives in when no override is set:
// $XDG_DATA_HOME, else ~/.local/share. Throws like app_data_dir().
std::filesystem::path user_data_home();

}  // namespace lv
