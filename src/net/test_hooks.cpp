/*
 * Applies two environment variables to curl handles and TLS contexts: one becomes a connect-to
 * list, the other a set of extra X.509 certificates. PEM files are parsed through a mutex-guarded
 * cache shared by the process, and the curl path and the direct path end in the same step that
 * adds the certificates to a context's store. curl keeps plain pointers to the list and the
 * bundle, so the returned state must outlive the transfers of its handle.
 */
#include "net/test_hooks.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace lv {

namespace {

// Owns one reference to each certificate. It is shared by pointer and must not be copied, since
// two copies would free the same certificates.
struct CaBundle {
  std::vector<X509*> certs;
  ~CaBundle() {
    for (X509* c : certs) X509_free(c);
  }
};

struct CachedBundle {
  struct timespec mtime {};
  off_t size = 0;
  std::shared_ptr<const CaBundle> bundle;
};

// Parsed once per file version; a test may swap the file between runs.
std::shared_ptr<const CaBundle> load_extra_ca(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, CachedBundle> cache;

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::runtime_error("cannot read LUMAVESTA_EXTRA_CA " + path + ": " + std::strerror(errno));
  }
  std::lock_guard lock(mu);
  auto it = cache.find(path);
  // Size and modification time, down to the nanosecond, must both match for the cached parse to be
  // reused.
  if (it != cache.end() && it->second.size == st.st_size &&
      it->second.mtime.tv_sec == st.st_mtim.tv_sec && it->second.mtime.tv_nsec == st.st_mtim.tv_nsec) {
    return it->second.bundle;
  }
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) {
    throw std::runtime_error("cannot read LUMAVESTA_EXTRA_CA " + path + ": " + std::strerror(errno));
  }
  auto bundle = std::make_shared<CaBundle>();
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) bundle->certs.push_back(cert);
  BIO_free(bio);
  ERR_clear_error();  // the loop ends on a "no start line" error
  if (bundle->certs.empty()) {
    throw std::runtime_error("LUMAVESTA_EXTRA_CA " + path + " holds no PEM certificate");
  }
  // Replacing an entry drops just the cache's reference; a handle state still holding the old
  // bundle keeps it alive. Failed loads throw earlier and are not cached.
  cache[path] = CachedBundle{st.st_mtim, st.st_size, bundle};
  return bundle;
}

void add_bundle(SSL_CTX* ctx, const CaBundle& bundle) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (X509* cert : bundle.certs) X509_STORE_add_cert(store, cert);  // a duplicate is harmless
  ERR_clear_error();
}

CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* userptr) {
  add_bundle(static_cast<SSL_CTX*>(ssl_ctx), *static_cast<const CaBundle*>(userptr));
  return CURLE_OK;
}

std::vector<std::string> split_entries(const char* raw) {
  std::vector<std::string> out;
  std::string cur;
  // Runs of separators yield no empty entries: "a:1:b:2, c:3:d:4" gives two, although a comma and
  // a blank stand between them.
  for (const char* p = raw; *p; ++p) {
    const char c = *p;
    if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

CurlHookState::~CurlHookState() { curl_slist_free_all(list_); }

std::unique_ptr<CurlHookState> apply_test_hooks(CURL* easy) {
  auto state = std::make_unique<CurlHookState>();
  if (const char* raw = std::getenv("LUMAVESTA_CONNECT_TO"); raw != nullptr && *raw != '\0') {
    state->entries_ = split_entries(raw);
    for (const std::string& e : state->entries_) {
      // On failure the old list stays in the state, whose destructor frees it.
      curl_slist* next = curl_slist_append(state->list_, e.c_str());
      if (next == nullptr) throw std::runtime_error("out of memory");
      state->list_ = next;
    }
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, state->list_);
  }
  if (const char* path = std::getenv("LUMAVESTA_EXTRA_CA"); path != nullptr && *path != '\0') {
    auto bundle = load_extra_ca(path);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &ssl_ctx_callback);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<CaBundle*>(bundle.get()));
    // Moving the shared pointer leaves the bundle at the address curl was just given.
    state->extra_ca_ = std::move(bundle);
  }
  return state;
}

void add_extra_ca(void* ssl_ctx) {
  const char* path = std::getenv("LUMAVESTA_EXTRA_CA");
  if (path == nullptr || *path == '\0') return;
  add_bundle(static_cast<SSL_CTX*>(ssl_ctx), *load_extra_ca(path));
}

}  // namespace lv
