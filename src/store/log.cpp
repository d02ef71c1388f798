#include "store/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "bridge/dispatcher.hpp"
#include "core/beneath.hpp"
#include "core/errors.hpp"
#include "net/mask.hpp"
#include "store/paths.hpp"

namespace fs = std::filesystem;

namespace lv {

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// `text` on one line: the breaks a log reader would start a new line at
// become escapes, so no caller can write a line that looks like another.
std::string one_log_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\v' || c == '\f') {
      out += c == '\v' ? "\\v" : "\\f";
    } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\x85') {
      out += "\\u0085";  // NEL
      ++i;
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";  // line and paragraph separators
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> write_app_log(std::string_view level, std::string_view message) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long seconds =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();

  std::string line = std::to_string(seconds);
  line += " [";
  line += one_log_line(sanitize(level));
  line += "] ";
  line += one_log_line(sanitize(message));
  line += '\n';

  fs::path data_dir;
  try {
    data_dir = app_data_dir();
  } catch (const CommandError& e) {
    return std::string(e.what());
  }
  return append_log_line(data_dir, line);
}

std::optional<std::string> append_log_line(const fs::path& data_dir, std::string_view line) {
  // The folder and the file are reached as every file of the data
  // directory is (a link judged by where it leads), and only a regular file
  // that holds no keys is appended to: a planted FIFO is never waited on.
  DataRoot root;
  std::error_code ec;
  const fs::path canonical = fs::canonical(data_dir, ec);
  if (ec) return "无法创建日志目录: " + errno_text(ec.value());
  if (int err = root.open(canonical)) return "无法创建日志目录: " + errno_text(err);
  Fd dir;
  if (int err = root.open_folder_at("logs", true, dir)) {
    return "无法创建日志目录: " + (err == kLeadsOutside ? std::string(kFolderLinkedOut) : errno_text(err));
  }
  Resolved where;
  if (int err = root.resolve("logs/app.log", {}, where)) {
    return "打开日志失败: " + (err == kLeadsOutside ? std::string(kFileLinkedOut) : errno_text(err));
  }
  if (where.exists && !S_ISREG(where.st.st_mode)) return "打开日志失败: " + std::string(kSpecialNoRead);
  Fd fd;
  do {
    fd.reset(::openat(where.folder.get(), where.name.c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  } while (!fd && errno == EINTR);
  if (!fd) return "打开日志失败: " + errno_text(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "打开日志失败: " + std::string(kSpecialNoRead);
  if (root.is_key(st)) return "打开日志失败: " + std::string(kSecretNoWrite);

  // One write per line: O_APPEND makes each write land whole at the end of
  // the file. A short write (full disk) is finished rather than left torn.
  std::optional<std::string> failure;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = "写入日志失败: " + errno_text(errno);
      break;
    }
    if (n == 0) {
      failure = "写入日志失败: " + errno_text(EIO);
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return failure;
}

void register_log_commands(Dispatcher& d) {
  d.add_main("append_log", [](AppContext&, const Args& args) -> json {
    const std::string level = args.text("level");
    const std::string message = args.text("message");
    if (auto err = write_app_log(level, message)) throw CommandError(*err);
    return nullptr;
  });
}

}  // namespace lv
