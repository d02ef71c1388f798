/*
 * Pins down the exact bytes the account commands write to account.json, the files they refuse, and
 * the split between that file and the keyring entry holding the session token. The usual path is
 * to write the file, run a command through ok or err, then compare bytes and entry. The last test
 * starts the program as a child process instead, because it needs an environment without a
 * credential store.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "account/account.hpp"
#include "account/account_fixture.hpp"
#include "core/errors.hpp"

namespace lv {
namespace {

using test::answer;
using test::dated;

class AccountFileTest : public test::AccountTest {};

TEST_F(AccountFileTest, TheFileHoldsItsKeysInOrderAndTheTokenOnlyTheEntry) {
  // The moment of verification comes from this site's Date header: 1994-11-06 08:49:37 is
  // 784111777 seconds after 1970, stored below in milliseconds as 784111777000.
  fake_.time_site("www.baidu.com", dated(200, "Sun, 06 Nov 1994 08:49:37 GMT"));
  fake_.route("POST", "/auth/email/verify",
              answer(200, {}, R"({"nickname":"小明","sessionExpiresAt":1900000000000,"sessionToken":"tok-1"})"));
  // The service's answer holds no address, so the profile's email is the one given as an argument.
  // The token is absent from the profile.
  const json profile = ok("account_verify_email_code", {{"email", "a@b.com"}, {"code", "123456"}});
  EXPECT_EQ(profile, (json{{"nickname", "小明"},
                          {"email", "a@b.com"},
                          {"emailVerifiedAt", 784111777000},
                          {"sessionExpiresAt", 1900000000000},
                          {"mode", "remote"}}));
  // The comparison is byte for byte: key order, two-space indent, Chinese text unescaped and no
  // newline at the end.
  EXPECT_EQ(account_bytes(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"nickname\": \"小明\",\n"
            "  \"email\": \"a@b.com\",\n"
            "  \"emailVerifiedAt\": 784111777000,\n"
            "  \"sessionExpiresAt\": 1900000000000\n"
            "}");
  EXPECT_EQ(keyring_lookup("session-token"), "tok-1");
  EXPECT_EQ(ok("account_get"), profile);

  // Unbinding keeps the nickname. The file then states emailVerifiedAt as 0, while the profile
  // leaves a zero moment out; sessionExpiresAt leaves both.
  EXPECT_EQ(ok("account_unbind_email"), (json{{"nickname", "小明"}, {"email", ""}, {"mode", "remote"}}));
  EXPECT_EQ(account_bytes(),
            "{\n  \"version\": 1,\n  \"nickname\": \"小明\",\n  \"email\": \"\",\n  \"emailVerifiedAt\": 0\n}");
  EXPECT_EQ(keyring_lookup("session-token"), std::nullopt);
}

TEST_F(AccountFileTest, WithoutAFileTheAccountIsEmpty) {
  EXPECT_EQ(ok("account_get"), (json{{"nickname", ""}, {"email", ""}, {"mode", "remote"}}));
  repoint({.local_mode = true});
  EXPECT_EQ(ok("account_get"), (json{{"nickname", ""}, {"email", ""}, {"mode", "local"}}));
  // SetUp wrote machine-id, so it is the one name expected here.
  EXPECT_EQ(test::names_in(data_.path()), std::vector<std::string>{"machine-id"}) << "reading creates nothing";
}

TEST_F(AccountFileTest, AFileThatIsNoAccountIsDamagedAndStaysAsItIs) {
  // Numbers must be written as whole numbers: 1.0 is refused although it equals 1. 4294967296 is
  // 2^32, one more than 32 bits hold. Optional keys are checked too when present, and an empty
  // file is damaged, whereas a missing one is an empty account.
  const std::vector<std::string> files = {
      R"({"nickname":"n","email":""})",                                   // no version
      R"({"version":"1","nickname":"n","email":""})",                     // wrong type
      R"({"version":-1,"nickname":"n","email":""})",
      R"({"version":1.5,"nickname":"n","email":""})",
      R"({"version":1.0,"nickname":"n","email":""})",
      R"({"version":4294967296,"nickname":"n","email":""})",              // beyond 32 bits
      R"({"version":1,"nickname":"n","email":"","emailVerifiedAt":18446744073709551616})",  // 2^64
      R"({"version":1,"nickname":"n","email":"","sessionExpiresAt":-1})",
      R"({"version":1,"email":""})",
      R"({"version":1,"nickname":"n","email":null})",
      R"({"version":1,"nickname":"n","nickname":"m","email":""})",        // a key twice
      R"({"version":1,"nickname":"n","email":"","sessionToken":5})",
      R"([1,"n",""])",
      "not json",
      "",
  };
  for (const std::string& bytes : files) {
    SCOPED_TRACE(bytes);
    write_account(bytes);
    // One reading and two writing commands. The writers have to fail before they write, or they
    // would replace data the user might still rescue.
    EXPECT_EQ(err("account_get"), "账号数据损坏");
    EXPECT_EQ(err("account_unbind_email"), "账号数据损坏");
    EXPECT_EQ(err("account_save_nickname", {{"nickname", "x"}}), "账号数据损坏");
    EXPECT_EQ(account_bytes(), bytes);
  }
}

TEST_F(AccountFileTest, AWriteKeepsTheVersionAndDropsUnknownKeys) {
  write_account(R"({"version":7,"nickname":"n","email":"","extra":{"a":1},"emailVerifiedAt":0})");
  // No route is set for the nickname on the fake service; local mode saves it without one.
  repoint({.local_mode = true});
  EXPECT_EQ(ok("account_save_nickname", {{"nickname", "m"}})["nickname"], "m");
  EXPECT_EQ(account_bytes(), "{\n  \"version\": 7,\n  \"nickname\": \"m\",\n  \"email\": \"\",\n  \"emailVerifiedAt\": 0\n}");
}

TEST_F(AccountFileTest, ATokenOfAnEarlierVersionMovesIntoTheEntry) {
  write_account(R"({"version":1,"nickname":"n","email":"a@b.com","emailVerifiedAt":5,"sessionToken":"legacy-tok"})");
  // A token in the file counts while the entry is empty. The save below then takes it out of the
  // file and puts it into the entry.
  EXPECT_EQ(account::session_token(1), "legacy-tok");
  repoint({.local_mode = true});
  ok("account_save_nickname", {{"nickname", "m"}});
  EXPECT_EQ(account_bytes().find("sessionToken"), std::string::npos);
  EXPECT_EQ(keyring_lookup("session-token"), "legacy-tok");
  EXPECT_EQ(account::session_token(1), "legacy-tok");

  // Once the entry holds a token, the file's old one no longer counts.
  write_account(R"({"version":1,"nickname":"n","email":"a@b.com","sessionToken":"older"})");
  EXPECT_EQ(account::session_token(1), "legacy-tok");
}

TEST_F(AccountFileTest, ASessionEndsAtItsExpiry) {
  // EXPECT_THROW looks only at the type, so the inner catch checks the message and throws again
  // for the outer check. Neither file nor entry exists at this point.
  EXPECT_THROW(
      {
        try {
          account::session_token(1);
        } catch (const CommandError& e) {
          EXPECT_STREQ(e.what(), "请重新验证邮箱");
          throw;
        }
      },
      CommandError);
  write_secret("session-token", "tok");
  write_account(R"({"version":1,"nickname":"","email":"a@b.com","sessionExpiresAt":1000})");
  // The expiry is exclusive: with 1000 stored, 999 is the last usable moment.
  EXPECT_EQ(account::session_token(999), "tok");
  EXPECT_THROW(account::session_token(1000), CommandError);
  EXPECT_THROW(account::session_token(1001), CommandError);
  write_account(R"({"version":1,"nickname":"","email":"a@b.com"})");
  EXPECT_EQ(account::session_token(UINT64_MAX), "tok") << "no expiry: valid at any moment";
  write_secret("session-token", "  ");
  EXPECT_THROW(account::session_token(1), CommandError) << "a blank entry is no token";
}

TEST_F(AccountFileTest, AnAccountFileThatCannotBeReadIsNoEmptyAccount) {
  // Opening a link that points to itself fails with an error other than "no such file". Only a
  // missing file may count as an empty account; otherwise a later save could start from nothing.
  std::filesystem::create_symlink("account.json", data_.path() / "account.json");  // a loop
  EXPECT_EQ(err("account_get").rfind("读取账号失败: ", 0), 0u);
  std::filesystem::remove(data_.path() / "account.json");
  // A directory is the second kind of unreadable file. Here the text after the prefix is compared
  // as well, so the system's reason has to reach the user.
  std::filesystem::create_directory(data_.path() / "account.json");
  EXPECT_EQ(err("account_get"), "读取账号失败: Is a directory");
  EXPECT_EQ(err("account_unbind_email"), "读取账号失败: Is a directory");
}

// A machine whose Secret Service does not answer: the commands that need
// the token fail and leave the file alone; the profile still reads.
TEST_F(AccountFileTest, WithoutACredentialStoreTokenCommandsFailAndChangeNothing) {
  const std::string bytes = R"({"version":1,"nickname":"n","email":"a@b.com","emailVerifiedAt":5})";
  write_account(bytes);
  std::vector<std::string> env = fake_.environment({.local_mode = true});
  // Nothing creates this socket in the test's directory, so a connection to the bus fails.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (data_.path() / "no-bus").string());
  env.push_back("LUMAVESTA_CREDENTIALS=");
  auto invoke = [&](const std::string& name, const std::string& args) {
    return test::run_to_end({test::lumavesta_bin(), "invoke", name, args}, env);
  };
  // Each command starts from the same bytes, and the check inside the loop shows that it failed
  // before changing them, even when its arguments were valid.
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"account_unbind_email", "{}"},
           {"account_save_nickname", R"({"nickname":"m"})"},
           {"account_verify_email_code", R"({"email":"c@d.com","code":"482913"})"}}) {
    SCOPED_TRACE(name);
    const test::RunResult r = invoke(name, args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.rfind("读取账号失败: 系统中没有可用的 Secret Service", 0), 0u) << r.out;
    EXPECT_EQ(account_bytes(), bytes);
  }
  // The profile needs no token, so this succeeds in the very environment where the three commands
  // above fail.
  const test::RunResult got = invoke("account_get", "{}");
  EXPECT_EQ(got.exit_code, 0);
  EXPECT_EQ(got.out, R"({"nickname":"n","email":"a@b.com","emailVerifiedAt":5,"mode":"local"})"
                     "\n");
}

}  // namespace
}  // namespace lv
