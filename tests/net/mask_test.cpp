/*
 * Checks that secrets in text are replaced by "***" while everything around them stays as it was.
 * Rows of input and expected text, grouped by kind of secret, all run through one parameterized
 * test that calls sanitize on the input and again on the result. Separate tests cover text that
 * must come back unchanged, the narrower webhook masking on its own, and the clipping of messages,
 * which has to mask before it cuts. No state passes between tests, so their order does not matter.
 */
#include "net/mask.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lv {
namespace {

// One table row. The expected text is also fed back in as input, so it must be a text that
// sanitize leaves alone.
struct MaskCase {
  const char* what;
  std::string input;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MaskCase. Without it, a failing row would be shown as a dump of the object's bytes instead of
// its label.
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.what; }

class SanitizeTable : public ::testing::TestWithParam<MaskCase> {};

TEST_P(SanitizeTable, MasksExactlyTheSecrets) {
  const MaskCase& c = GetParam();
  EXPECT_EQ(sanitize(c.input), c.expected) << c.what;
  // Masking what is already masked changes nothing.
  EXPECT_EQ(sanitize(c.expected), c.expected) << c.what;
}

// The character before "sk-" decides: a letter or digit makes it part of a word, as in
// "disk-full". A complete percent escape is the exception: in "%3Dsk-abc" the D belongs to the
// escape and the key is masked, while in "%4Gsk-abc" G is no hex digit, so it counts as a plain
// letter and the text stays.
INSTANTIATE_TEST_SUITE_P(
    ApiKeys, SanitizeTable,
    ::testing::Values(
        MaskCase{"one key, blank and rest kept", "key sk-Ab3_x-9Z tail", "key sk-*** tail"},
        MaskCase{"two keys, both masked", "a sk-first1 b sk-second2", "a sk-*** b sk-***"},
        MaskCase{"key at start of text", "sk-abc", "sk-***"},
        MaskCase{"key after punctuation", "(sk-abc),\"sk-def\"", "(sk-***),\"sk-***\""},
        MaskCase{"key after a hyphen counts as a boundary", "x-sk-abc", "x-sk-***"},
        MaskCase{"prefix inside a word is no key", "disk-full task-done", "disk-full task-done"},
        MaskCase{"prefix after a digit is no key", "9sk-abc", "9sk-abc"},
        MaskCase{"key after percent escapes in a URL", "?k=%3Dsk-abc&a=Bearer%20sk-def&q=%22sk-ghi%22&p=%2Fsk-jkl",
                 "?k=%3Dsk-***&a=Bearer%20sk-***&q=%22sk-***%22&p=%2Fsk-***"},
        MaskCase{"escape in lower case", "%2fsk-abc", "%2fsk-***"},
        MaskCase{"no escape: a letter after a hex digit", "x%4Gsk-abc %sk-abc", "x%4Gsk-abc %sk-***"},
        MaskCase{"key run stops at a slash", "sk-abc/def", "sk-***/def"},
        MaskCase{"prefix is case-sensitive", "SK-abc Sk-abc", "SK-abc Sk-abc"},
        MaskCase{"bare prefix has nothing to hide", "prefix sk- alone", "prefix sk- alone"}));

// The word is matched in either case and keeps its spelling, but the blank after it is required.
// The token runs to the next blank, Unicode blanks included, so slashes, equals signs and
// non-ASCII letters are masked with it.
INSTANTIATE_TEST_SUITE_P(
    BearerTokens, SanitizeTable,
    ::testing::Values(
        MaskCase{"header line", "Authorization: Bearer abc.def/ghi= next",
                 "Authorization: Bearer *** next"},
        MaskCase{"lower case", "authorization: bearer tok123", "authorization: bearer ***"},
        MaskCase{"capitals keep their case", "BEARER xyz end", "BEARER *** end"},
        MaskCase{"text ending with the word gains the mask", "auth bearer ", "auth bearer ***"},
        MaskCase{"two tokens", "Bearer one\nBearer two", "Bearer ***\nBearer ***"},
        MaskCase{"token ends at a Unicode blank", "Bearer tok\u3000后面", "Bearer ***\u3000后面"},
        MaskCase{"token with non-ASCII letters", "Bearer 密钥abc 完", "Bearer *** 完"},
        MaskCase{"word without its blank is no token", "bearer-token x", "bearer-token x"}));

// Where a value ends depends on its form. Unquoted ones stop at a character such as & or ?, quoted
// ones run to the closing quote or, lacking one, to the end of the text. SEC needs at least 8
// characters after it: "SEC1234abcd" has 8 and is masked, "SEC1234abc" has 7 and stays. Unlike the
// other markers here, SEC must be in capitals.
INSTANTIATE_TEST_SUITE_P(
    WebhookPasses, SanitizeTable,
    ::testing::Values(
        MaskCase{"DingTalk URL: access_token up to the ampersand",
                 "https://oapi.dingtalk.com/robot/send?access_token=ab12+cd.ef&timestamp=1",
                 "https://oapi.dingtalk.com/robot/send?access_token=***&timestamp=1"},
        MaskCase{"WeCom upload URL keeps its type",
                 "https://qyapi.weixin.qq.com/cgi-bin/webhook/upload_media?key=693a-91f&type=file",
                 "https://qyapi.weixin.qq.com/cgi-bin/webhook/upload_media?key=***&type=file"},
        MaskCase{"marker in capitals keeps its capitals", "ACCESS_TOKEN=abc", "ACCESS_TOKEN=***"},
        MaskCase{"marker followed by a non-token character", "access_token=&tenant_access_token/x",
                 "access_token=&tenant_access_token/x"},
        MaskCase{"marker at the very end", "see key=", "see key="},
        MaskCase{"DingTalk token header echoed", "X-Acs-DingTalk-Access-Token: at.B_9-z next\nx-acs-dingtalk-access-token:q",
                 "X-Acs-DingTalk-Access-Token: *** next\nx-acs-dingtalk-access-token:***"},
        MaskCase{"Feishu hook token",
                 "https://open.feishu.cn/open-apis/bot/v2/hook/0a1b2c3d-4e5f-6789-abcd-ef0123456789?x",
                 "https://open.feishu.cn/open-apis/bot/v2/hook/***?x"},
        MaskCase{"quoted appSecret, blank after colon left alone",
                 R"({"appSecret":"s3cr3t/+==","name":"x","app_secret": "keep"})",
                 R"({"appSecret":"***","name":"x","app_secret": "keep"})"},
        MaskCase{"quoted tenant_access_token without a closing quote",
                 R"({"tenant_access_token":"t-abc/def)", R"({"tenant_access_token":"***)"},
        MaskCase{"empty quoted value stays empty", R"({"appSecret":""})", R"({"appSecret":""})"},
        MaskCase{"DingTalk secret of 8 characters", "secret SEC1234abcd!", "secret SEC***!"},
        MaskCase{"DingTalk prefix with 7 characters stays", "SEC1234abc", "SEC1234abc"},
        MaskCase{"DingTalk prefix in lower case stays", "sec12345678", "sec12345678"},
        MaskCase{"short run skipped, later secret masked", "SECx-SEC0123456789", "SECx-SEC***"}));

// The rules overlap on "Bearer sk-zz": the whole token has to go, leaving "Bearer ***" rather than
// "Bearer sk-***".
INSTANTIATE_TEST_SUITE_P(
    Mixed, SanitizeTable,
    ::testing::Values(
        MaskCase{"key, bearer and webhook in one line",
                 "POST https://h/x?key=k1 Authorization: Bearer sk-zz sk-aa1 done",
                 "POST https://h/x?key=*** Authorization: Bearer *** sk-*** done"},
        MaskCase{"empty text", "", ""}));

TEST(Sanitize, TextWithoutSecretsComesBackByteForByte) {
  // An array rather than a pointer, so that sizeof counts past the embedded NUL; the string built
  // below drops only the final terminator.
  static constexpr char kRaw[] = "raw bytes \xff\xfe\x80 and a NUL \0 inside";
  // The last text collects near misses: a letter or blank between "key" and "=", a marker without
  // "=", and SEC with only 4 characters after it.
  const std::vector<std::string> texts = {
      "连不上中转站；error sending request；Connection refused (os error 111)",
      "disk-full at /var/tmp, retry in 5 s\r\n\ttabs and \u00a0 blanks",
      std::string(kRaw, sizeof(kRaw) - 1),
      "keys= key = access_token hook/abc SEC1234",
  };
  for (const std::string& t : texts) EXPECT_EQ(sanitize(t), t);
}

// Bearer tokens end sooner here than in sanitize, which masks "abc.def/ghi=" whole in the header
// line row above.
TEST(MaskWebhookSecrets, LeavesApiKeysToSanitize) {
  // The webhook passes alone know nothing of API keys, but mask every
  // "Bearer " token they find.
  EXPECT_EQ(mask_webhook_secrets("sk-abc Bearer a.b Bearer c"), "sk-abc Bearer *** Bearer ***");
  // A token ends at the first character that is not a token character.
  EXPECT_EQ(mask_webhook_secrets("Bearer ab/cd=ef"), "Bearer ***/cd=ef");
}

TEST(ClipMessage, MasksThenCutsTo80Characters) {
  // Each of these characters takes 3 bytes in UTF-8, so the string has 240 bytes but 80
  // characters; a limit counted in bytes would cut it.
  const std::string eighty_zh = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "字";
    return s;
  }();
  struct Case {
    std::string input;
    std::string expected;
  };
  // The ellipsis comes on top of the 80 characters. In the last row, 74 letters and " key=" make
  // 79, so just one asterisk of the mask fits before the cut. In the row before it, the masked
  // text has 70 + 5 + 3 = 78 characters and gets no ellipsis, though the raw input has 91.
  const std::vector<Case> cases = {
      {"", ""},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::string(80, 'a') + "…"},
      {eighty_zh, eighty_zh},
      {eighty_zh + "多", eighty_zh + "…"},
      // The secret is hidden before the cut, so no part of it shows.
      {std::string(70, 'a') + " key=0123456789abcdef", std::string(70, 'a') + " key=***"},
      {std::string(74, 'a') + " key=0123456789abcdef", std::string(74, 'a') + " key=*…"},
  };
  for (const Case& c : cases) EXPECT_EQ(clip_message(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace lv
