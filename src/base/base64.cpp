#include "base/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "base/text.hpp"

namespace lv {

namespace {

// EVP's block functions take an int length; large inputs go in slices.
constexpr std::size_t kEncodeSlice = 3 * (1u << 20);  // bytes, multiple of 3
constexpr std::size_t kDecodeSlice = 4 * (1u << 20);  // chars, multiple of 4

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  std::size_t written = 0;
  for (std::size_t pos = 0; pos < bytes.size(); pos += kEncodeSlice) {
    std::size_t n = std::min(kEncodeSlice, bytes.size() - pos);
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            reinterpret_cast<const unsigned char*>(bytes.data() + pos),
                            static_cast<int>(n));
    written += static_cast<std::size_t>(w);
  }
  out.resize(written);
  return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  std::string_view s = trim_unicode(text);
  if (s.size() % 4 != 0) return std::nullopt;
  if (s.empty()) return std::string();

  std::size_t pad = 0;
  if (s.back() == '=') pad = s[s.size() - 2] == '=' ? 2 : 1;
  std::size_t data_len = s.size() - pad;
  for (std::size_t i = 0; i < data_len; ++i) {
    if (sextet(static_cast<unsigned char>(s[i])) < 0) return std::nullopt;
  }
  // The bits below the last whole byte must be zero, so each byte string has
  // exactly one accepted spelling.
  if (pad > 0) {
    int last = sextet(static_cast<unsigned char>(s[data_len - 1]));
    int unused_mask = pad == 1 ? 0x03 : 0x0f;
    if ((last & unused_mask) != 0) return std::nullopt;
  }

  std::string out;
  out.resize(s.size() / 4 * 3);
  std::size_t written = 0;
  for (std::size_t pos = 0; pos < s.size(); pos += kDecodeSlice) {
    std::size_t n = std::min(kDecodeSlice, s.size() - pos);
    int w = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            reinterpret_cast<const unsigned char*>(s.data() + pos),
                            static_cast<int>(n));
    if (w < 0) return std::nullopt;
    written += static_cast<std::size_t>(w);
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(written - pad);
  return out;
}

}  // namespace lv
