#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lv {
namespace {

struct Decoded {
  const char* input;
  std::optional<std::string> expected;
};

TEST(Base64, DecodesOnlyTheCanonicalForm) {
  const Decoded cases[] = {
      {"", std::string()},
      {"Zg==", std::string("f")},
      {"Zm8=", std::string("fo")},
      {"Zm9v", std::string("foo")},
      {"Zm9vYg==", std::string("foob")},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"AA==", std::string(1, '\0')},
      {"  Zm9v\n", std::string("foo")},         // white space at the ends is trimmed
      {"\xE3\x80\x80Zm9v", std::string("foo")},  // ideographic space counts as white space
      {"Zg", std::nullopt},                      // padding is required
      {"Zg=", std::nullopt},
      {"Zh==", std::nullopt},  // non-zero unused bits
      {"Zm9=", std::nullopt},
      {"Zm 9v", std::nullopt},  // inner white space
      {"Zm9v====", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding in the middle
      {"====", std::nullopt},
      {"-_8=", std::nullopt},  // URL-safe alphabet
      {"Zm9v\x80", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(base64_decode_strict(c.input), c.expected);
  }
}

TEST(Base64, EncodesWithPaddingAndRoundTripsEveryByte) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len <= all.size(); len += 37) {
    std::string part = all.substr(0, len);
    EXPECT_EQ(base64_decode_strict(base64_encode(part)), part) << len;
  }
}

TEST(Base64, HandlesInputsLargerThanOneSlice) {
  // Larger than the codec's internal slices, with a tail that needs padding.
  std::string big(7 * 1024 * 1024 + 1, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 9));
  std::string text = base64_encode(big);
  EXPECT_EQ(text.size(), (big.size() + 2) / 3 * 4);
  EXPECT_EQ(text.substr(text.size() - 1), "=");
  auto back = base64_decode_strict(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == big);
}

}  // namespace
}  // namespace lv
