// Build tool: writes the assembly file that .incbin's every file of the Vite
// build and the C++ table that names them. Text files are stored Brotli-
// compressed (the serve door sends them as they are, the window door decodes
// them); a file that would not shrink is stored as it is. Compressed files are
// kept in a cache named by their content's SHA-256, so a rebuild compresses only
// what changed.
// Usage: pack_assets DIST CACHE_DIR OUT_S OUT_CPP
#include <brotli/encode.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string rel;       // "index.html", "assets/x.js"
  fs::path source;
  fs::path stored;       // what is embedded
  bool brotli = false;
  std::uintmax_t size = 0;  // the file's own size
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& data) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

std::string hex_sha256(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

bool compressible(const std::string& rel) {
  static const char* exts[] = {".js", ".mjs", ".css", ".html", ".json", ".svg", ".txt", ".md", ".wasm", ".map"};
  for (const char* e : exts) {
    std::string_view x(e);
    if (rel.size() >= x.size() && rel.compare(rel.size() - x.size(), x.size(), x) == 0) return true;
  }
  return false;
}

// Below this a file gains too little to be worth a decode.
constexpr std::uintmax_t kMinSize = 512;

void pack(Entry& e, const fs::path& cache) {
  e.stored = e.source;
  e.size = fs::file_size(e.source);
  if (!compressible(e.rel) || e.size < kMinSize) return;
  std::string data = read_file(e.source);
  fs::path out = cache / (hex_sha256(data) + ".br");
  if (!fs::exists(out)) {
    std::size_t n = BrotliEncoderMaxCompressedSize(data.size());
    std::string packed(n, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 24, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &n,
                               reinterpret_cast<uint8_t*>(packed.data()))) {
      throw std::runtime_error("brotli failed on " + e.rel);
    }
    packed.resize(n);
    write_file(out, packed);
  }
  // Kept plain when compressing saves less than a tenth.
  if (fs::file_size(out) * 10 < e.size * 9) {
    e.stored = out;
    e.brotli = true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: pack_assets DIST CACHE_DIR OUT_S OUT_CPP\n");
    return 2;
  }
  fs::path dist = argv[1], cache = argv[2];
  fs::create_directories(cache);
  std::vector<Entry> entries;
  for (const auto& f : fs::recursive_directory_iterator(dist)) {
    if (!f.is_regular_file()) continue;
    entries.push_back(Entry{fs::relative(f.path(), dist).generic_string(), f.path(), {}, false, 0});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.rel < b.rel; });

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  unsigned n = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  for (unsigned t = 0; t < n; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < entries.size();) {
        try {
          pack(entries[i], cache);
        } catch (const std::exception& ex) {
          std::fprintf(stderr, "pack_assets: %s\n", ex.what());
          failed = true;
        }
      }
    });
  }
  for (auto& t : pool) t.join();
  if (failed) return 1;

  std::ostringstream s, decls, rows;
  s << "    .section .rodata\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    s << "    .balign 16\n    .global lv_asset_" << i << "\nlv_asset_" << i << ":\n    .incbin \""
      << fs::absolute(e.stored).string() << "\"\n    .global lv_asset_" << i << "_end\nlv_asset_" << i
      << "_end:\n    .byte 0\n";
    decls << "extern \"C\" const unsigned char lv_asset_" << i << "[];\nextern \"C\" const unsigned char lv_asset_"
          << i << "_end[];\n";
    rows << "    {\"/" << e.rel << "\", {reinterpret_cast<const char*>(lv_asset_" << i
         << "), static_cast<std::size_t>(lv_asset_" << i << "_end - lv_asset_" << i << ")}, "
         << (e.brotli ? "true" : "false") << ", " << e.size << "u},\n";
  }
  s << "    .section .note.GNU-stack,\"\",@progbits\n";
  std::string cpp = "// Generated from the Vite build; do not edit.\n#include \"shell/common/embedded.hpp\"\n" +
                    decls.str() +
                    "\nnamespace lv::shell {\nconst std::vector<EmbeddedFile>& embedded_files() {\n"
                    "  static const std::vector<EmbeddedFile> table = {\n" +
                    rows.str() + "  };\n  return table;\n}\n}  // namespace lv::shell\n";
  write_file(argv[3], s.str());
  write_file(argv[4], cpp);
  return 0;
}
