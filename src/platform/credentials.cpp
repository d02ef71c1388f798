/*
 * Reads, writes and deletes named secrets through one of three backends, picked from an
 * environment variable each time a store is opened. The memory and file backends take turns on
 * process-wide mutexes, and changes to the file also hold a lock between processes across load,
 * change and save. The Secret Service backend turns each asynchronous libsecret operation into a
 * blocking call with a time limit. The key helpers at the end turn a CredentialError into "no
 * usable key", while the plain read, write and delete let it through.
 */
#include "platform/credentials.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/text.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/atomic_file.hpp"
#include "core/data_root.hpp"
#include "core/file_lock.hpp"
#include "platform/data_dir.hpp"

namespace fs = std::filesystem;

namespace lv {

namespace {

using Kind = CredentialError::Kind;

[[noreturn]] void fail(Kind kind, const std::string& text) { throw CredentialError(kind, text); }

// ---------------------------------------------------------------------------
// In memory

class MemoryStore : public CredentialStore {
 public:
  std::optional<std::string> read_secret(std::string_view entry) override {
    std::lock_guard lock(mu());
    auto it = map().find(std::string(entry));
    if (it == map().end()) return std::nullopt;
    return it->second;
  }
  void write_secret(std::string_view entry, std::string_view value) override {
    std::lock_guard lock(mu());
    map()[std::string(entry)] = std::string(value);
  }
  bool delete_secret(std::string_view entry) override {
    std::lock_guard lock(mu());
    return map().erase(std::string(entry)) != 0;
  }
  const char* backend() const override { return "memory"; }

 private:
  // The mutex and the map are static because each opening of the store makes a new object; a map
  // per object would lose its secrets between two calls.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::map<std::string, std::string>& map() {
    static std::map<std::string, std::string> m;
    return m;
  }
};

// ---------------------------------------------------------------------------
// credentials.json in the data directory, mode 0600

// Far above what any number of keys takes; a file past it is not a store of ours.
constexpr std::uint64_t kMaxCredentialFileBytes = 16u * 1024 * 1024;

// Keeps no parsed copy between calls: each operation loads the whole document again, so changes
// made by another process are seen.
class FileStore : public CredentialStore {
 public:
  explicit FileStore(fs::path path) : path_(std::move(path)) {}

  std::optional<std::string> read_secret(std::string_view entry) override {
    std::lock_guard lock(mu());
    json doc = load();
    auto it = doc.find(std::string(entry));
    if (it == doc.end()) return std::nullopt;
    return it->get<std::string>();
  }

  void write_secret(std::string_view entry, std::string_view value) override {
    std::lock_guard lock(mu());
    // Must be taken before load. Otherwise an entry that another process saves between our load
    // and our save would be overwritten with the older document.
    auto across = lock_file();
    json doc = load();
    doc[std::string(entry)] = std::string(value);
    save(doc);
  }

  bool delete_secret(std::string_view entry) override {
    std::lock_guard lock(mu());
    auto across = lock_file();
    json doc = load();
    // Nothing to remove, so the file is left as it is.
    if (doc.erase(std::string(entry)) == 0) return false;
    save(doc);
    return true;
  }

  const char* backend() const override { return "file"; }

 private:
  // Read-modify-write cycles of all callers (main commands and tasks) take
  // turns.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }

  // Other processes of the app (`invoke` beside the window) write the file too.
  std::unique_ptr<FileLock> lock_file() const {
    // The lock reports a CommandError; it is translated here because callers of a store, such as
    // read_key, catch CredentialError.
    try {
      return std::make_unique<FileLock>(path_);
    } catch (const CommandError& e) {
      fail(Kind::Failed, std::string("写入凭据文件失败: ") + e.what());
    }
  }

  // Opened like every file of the data directory: never waiting on a FIFO
  // planted there, only a regular file, a link followed only where it leads
  // inside.
  json load() const {
    const std::string failed = "读取凭据文件失败: ";
    std::error_code ec;
    // A missing directory counts as an empty store, so a lookup before the first write finds no
    // entry instead of failing.
    const fs::path dir = fs::canonical(path_.parent_path(), ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) return json::object();
      fail(Kind::Failed, failed + ec.message());
    }
    DataRoot root;
    if (int err = root.open(dir)) fail(Kind::Failed, failed + std::error_code(err, std::generic_category()).message());
    Fd fd;
    struct stat st {};
    if (int err = root.open_file_path(dir / path_.filename(), fd, &st, nullptr, /*own_name=*/true)) {
      // No file yet is an empty store too, which lets the first write start from an empty object.
      if (err == ENOENT || err == ENOTDIR) return json::object();
      if (err == kNotRegularFile) fail(Kind::Failed, failed + "不是普通文件");
      if (err == kLeadsOutside) fail(Kind::Failed, failed + "这个文件链到了应用数据目录之外");
      fail(Kind::Failed, failed + std::error_code(err, std::generic_category()).message());
    }
    std::string text;
    if (int err = read_bounded(fd.get(), kMaxCredentialFileBytes, text)) {
      fail(Kind::Failed, failed + std::error_code(err, std::generic_category()).message());
    }
    json doc;
    try {
      doc = parse_json_tracking_duplicates(text).value;
    } catch (const std::exception&) {
      // The parser's message may quote part of the file, i.e. a secret.
      fail(Kind::Failed, "凭据文件损坏: 不是有效的 JSON");
    }
    if (!doc.is_object()) fail(Kind::Failed, "凭据文件损坏: 顶层不是对象");
    // Checking each value here is what lets read_secret call get<std::string>() without a type
    // error. The message names the entry but never its value.
    for (const auto& [name, value] : doc.items()) {
      if (!value.is_string()) fail(Kind::Failed, "凭据文件损坏: 条目 " + name + " 不是文本");
    }
    return doc;
  }

  void save(const json& doc) const {
    AtomicWriteOptions options;
    options.secret = true;
    options.clean_fixed_temp = true;
    if (auto err = write_file_atomic_checked(path_, doc.dump(2), options)) {
      fail(Kind::Failed, "写入凭据文件失败: " + err->ec.message());
    }
  }

  fs::path path_;
};

// ---------------------------------------------------------------------------
// Secret Service (libsecret)

struct GErrorPtr {
  // Passed as &err.e to the finish functions. GLib expects the pointer to be null beforehand, so
  // each operation uses a fresh object.
  GError* e = nullptr;
  ~GErrorPtr() {
    if (e != nullptr) g_error_free(e);
  }
  std::string message() const { return e != nullptr && e->message != nullptr ? e->message : "未知错误"; }
};

// Runs one libsecret operation on a private main context of the calling
// thread, cancelled after kSecretServiceTimeout. Any loop of the calling
// thread's own is not iterated meanwhile.
class BoundedCall {
 public:
  // GLib delivers the result of an asynchronous operation on the context that was the thread's
  // default when it started. The object must therefore exist before the operation is started, or
  // wait would iterate a context that never receives the result.
  BoundedCall() : ctx_(g_main_context_new()), cancel_(g_cancellable_new()) {
    g_main_context_push_thread_default(ctx_);
    // GLib takes milliseconds: 15 seconds become 15000.
    timer_ = g_timeout_source_new(static_cast<guint>(
        std::chrono::duration_cast<std::chrono::milliseconds>(kSecretServiceTimeout).count()));
    g_source_set_callback(
        timer_,
        [](gpointer data) -> gboolean {
          g_cancellable_cancel(G_CANCELLABLE(data));
          return G_SOURCE_REMOVE;
        },
        cancel_, nullptr);
    // The timer fires only while ctx_ is iterated, which is what wait does.
    g_source_attach(timer_, ctx_);
  }
  ~BoundedCall() {
    // The timer goes first, so that it can't fire during the draining loop below. Its callback
    // holds cancel_ as a plain pointer, which is released last.
    g_source_destroy(timer_);
    g_source_unref(timer_);
    if (result_ != nullptr) g_object_unref(result_);
    // Let anything the cancelled operation left behind run down first.
    while (g_main_context_pending(ctx_)) g_main_context_iteration(ctx_, FALSE);
    // A pop must match the push on the same thread and in reverse order, so this object belongs in
    // a local scope.
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
    g_object_unref(cancel_);
  }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;

  GCancellable* cancellable() const { return cancel_; }
  static void on_ready(GObject*, GAsyncResult* res, gpointer self) {
    // GLib drops its own reference after the callback returns; this one keeps the result until the
    // destructor.
    static_cast<BoundedCall*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(res));
  }
  // Blocks until on_ready has stored a result. It needs no deadline of its own: when the timer
  // cancels the operation, that completes with an error and ends the loop too. The pointer is
  // borrowed and valid as long as this object.
  GAsyncResult* wait() {
    while (result_ == nullptr) g_main_context_iteration(ctx_, TRUE);
    return result_;
  }
  // Nothing but the timer cancels this object here, so a cancelled state means that the time ran
  // out.
  bool timed_out() const { return g_cancellable_is_cancelled(cancel_) != FALSE; }

 private:
  GMainContext* ctx_;
  GCancellable* cancel_;
  GSource* timer_ = nullptr;
  GAsyncResult* result_ = nullptr;
};

std::string timeout_text() {
  return "系统凭据库在 " + std::to_string(kSecretServiceTimeout.count()) + " 秒内没有响应";
}

// Errors that mean nobody serves the Secret Service on this bus.
bool means_unavailable(const GError* e) {
  if (e == nullptr) return false;
  if (e->domain == G_DBUS_ERROR) {
    return e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
           e->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED || e->code == G_DBUS_ERROR_DISCONNECTED ||
           e->code == G_DBUS_ERROR_FILE_NOT_FOUND || e->code == G_DBUS_ERROR_NO_SERVER;
  }
  // Whatever matches neither list is reported by raise as a failed operation, not as a missing
  // service.
  return e->domain == G_IO_ERROR && (e->code == G_IO_ERROR_CLOSED || e->code == G_IO_ERROR_NOT_FOUND ||
                                     e->code == G_IO_ERROR_CONNECTION_REFUSED);
}

std::string unavailable_text(const std::string& detail) {
  return "系统中没有可用的 Secret Service 凭据服务（" + detail +
         "）。没有桌面会话的机器可设置环境变量 LUMAVESTA_CREDENTIALS=file，"
         "把密钥保存在应用数据目录中仅当前用户可读的 credentials.json 里";
}

// The table stores plain pointers and frees none of them. The account is copied because a
// string_view need not end in a null byte, and the copy must stay in place while the table is in
// use, so this struct must not be copied or moved. Callers declare it before their BoundedCall, so
// it also outlasts the draining in that destructor.
struct Attributes {
  explicit Attributes(std::string_view entry) : account(entry) {
    table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(kCredentialService));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  std::string account;
  GHashTable* table;
};

class SecretServiceStore : public CredentialStore {
 public:
  // Takes over the caller's reference to the service and releases it in the destructor.
  explicit SecretServiceStore(SecretService* service) : service_(service) {}
  ~SecretServiceStore() override { g_object_unref(service_); }

  static std::unique_ptr<CredentialStore> open() {
    BoundedCall call;
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, call.cancellable(), &BoundedCall::on_ready, &call);
    GErrorPtr err;
    SecretService* service = secret_service_get_finish(call.wait(), &err.e);
    if (service == nullptr) {
      // The time limit is checked first, because the error of a cancelled operation would say only
      // that it was cancelled. A timeout while opening counts as Unavailable, whereas raise
      // reports one during an operation as Failed.
      fail(Kind::Unavailable, call.timed_out() ? timeout_text() : unavailable_text(err.message()));
    }
    return std::make_unique<SecretServiceStore>(service);
  }

  std::optional<std::string> read_secret(std::string_view entry) override {
    Attributes attrs(entry);
    BoundedCall call;
    // No schema: items written by other tools with the same two attributes
    // are found as well.
    secret_service_lookup(service_, nullptr, attrs.table, call.cancellable(), &BoundedCall::on_ready, &call);
    GErrorPtr err;
    SecretValue* value = secret_service_lookup_finish(service_, call.wait(), &err.e);
    // A null value alone doesn't tell failure from absence: with an error set the lookup failed,
    // without one there is no such entry.
    if (err.e != nullptr) raise(call, err, "读取");
    if (value == nullptr) return std::nullopt;
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    // The bytes belong to the value, so they are copied before it is released. Using the length
    // keeps null bytes inside a secret.
    std::string out(data, len);
    secret_value_unref(value);
    return out;
  }

  void write_secret(std::string_view entry, std::string_view value) override {
    Attributes attrs(entry);
    const std::string label = std::string("Lumavesta: ") + kCredentialService + "/" + attrs.account;
    // The length is passed explicitly because the view may lack a terminating null byte.
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    BoundedCall call;
    // Without a schema the item carries exactly the two attributes, so it
    // replaces an item of the same entry whoever wrote it.
    secret_service_store(service_, nullptr, attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                         call.cancellable(), &BoundedCall::on_ready, &call);
    // The running operation holds a reference of its own, so ours can go before wait.
    secret_value_unref(secret);
    GErrorPtr err;
    if (!secret_service_store_finish(service_, call.wait(), &err.e)) raise(call, err, "保存");
  }

  bool delete_secret(std::string_view entry) override {
    Attributes attrs(entry);
    BoundedCall call;
    secret_service_clear(service_, nullptr, attrs.table, call.cancellable(), &BoundedCall::on_ready, &call);
    GErrorPtr err;
    // FALSE comes back both when nothing matched and when the call failed; the error tells the two
    // apart.
    const gboolean removed = secret_service_clear_finish(service_, call.wait(), &err.e);
    if (err.e != nullptr) raise(call, err, "删除");
    return removed != FALSE;
  }

  const char* backend() const override { return "secret-service"; }

 private:
  // The order matters: a timeout also arrives as an error and would otherwise be shown as a
  // refusal by the service. Then a service that can't be reached becomes Unavailable, and the rest
  // is Failed with the service's own message.
  [[noreturn]] static void raise(const BoundedCall& call, const GErrorPtr& err, const char* what) {
    if (call.timed_out()) fail(Kind::Failed, timeout_text());
    if (means_unavailable(err.e)) fail(Kind::Unavailable, unavailable_text(err.message()));
    fail(Kind::Failed, std::string("系统凭据库拒绝") + what + "密钥: " + err.message());
  }

  SecretService* service_;
};

}  // namespace

// The comparison is exact, so "File" is rejected rather than treated as "file" or as the default.
// The file store is only given its path here; a damaged file shows up at the first operation.
std::unique_ptr<CredentialStore> open_credential_store() {
  const char* env = std::getenv("LUMAVESTA_CREDENTIALS");
  const std::string choice = env != nullptr ? env : "";
  if (choice == "memory") return std::make_unique<MemoryStore>();
  if (choice == "file") {
    fs::path dir;
    try {
      dir = app_data_dir();
    } catch (const CommandError& e) {
      // Without a usable data directory the file store can't be opened at all, hence Unavailable.
      fail(Kind::Unavailable, e.what());
    }
    return std::make_unique<FileStore>(dir / kCredentialFileName);
  }
  if (choice.empty() || choice == "secret-service") return SecretServiceStore::open();
  fail(Kind::Unavailable, "环境变量 LUMAVESTA_CREDENTIALS 的取值无效（可用 file 或 memory，留空则使用 Secret Service）");
}

// Turns a stored value into a key ready for use: " abc\n" gives "abc", and a value of blanks alone
// gives nullopt. Callers that need to tell a failed read from a missing entry must use the store's
// read_secret.
std::optional<std::string> read_key(CredentialStore& store, std::string_view entry) {
  std::optional<std::string> secret;
  try {
    secret = store.read_secret(entry);
  } catch (const CredentialError&) {
    return std::nullopt;
  }
  // Validity is checked first, so trimming sees only well-formed UTF-8.
  if (!secret || !is_valid_utf8(*secret)) return std::nullopt;
  std::string key(trim_unicode(*secret));
  if (key.empty()) return std::nullopt;
  return key;
}

bool has_key(CredentialStore& store, std::string_view entry) { return read_key(store, entry).has_value(); }

bool has_key(std::string_view entry) {
  try {
    // The store is opened inside the try, so a failure to open is covered as well. The temporary
    // lives until the whole expression has been evaluated.
    return has_key(*open_credential_store(), entry);
  } catch (const CredentialError&) {
    return false;
  }
}

// The store lasts for this one operation; with the Secret Service, opening it and reading have a
// time limit each.
std::optional<std::string> read_secret(std::string_view entry) {
  return open_credential_store()->read_secret(entry);
}

void write_secret(std::string_view entry, std::string_view value) {
  open_credential_store()->write_secret(entry, value);
}

bool delete_secret(std::string_view entry) { return open_credential_store()->delete_secret(entry); }

}  // namespace lv
