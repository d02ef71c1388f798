#pragma once
// What the market tests share: the account fixture (data directory, keyring,
// the fake product service with its market routes), a time site that answers,
// a session the service keeps, and zips made by Python's zipfile.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "account/account_fixture.hpp"
#include "support/child_process.hpp"

namespace lv::test {

class MarketTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    fake_.time_site(FakeProductService::time_site_hosts()[0], dated(200, imf_fixdate(std::time(nullptr))));
    fake_.route("POST", "/auth/session/touch", answer(200, {}, ""));
    fake_.serve_market();
  }

  void sign_in() {
    write_secret("session-token", "tok");
    write_account(R"({"version":1,"nickname":"n","email":"a@b.com","emailVerifiedAt":5})");
  }

  // The requests to the market's own paths (time probes and touches aside).
  std::vector<RecordedRequest> market_requests() const {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : fake_.requests()) {
      if (r.path.rfind("/templates", 0) == 0 || r.path.rfind("/packs", 0) == 0) out.push_back(std::move(r));
    }
    return out;
  }

  // A zip written by Python: `body` runs with `z`, an open
  // zipfile.ZipFile(mode "w", Deflate), and `info(name, **attributes)`
  // making a ZipInfo. Setting PATCH = {"crc": …, "size": …, "flags": …}
  // rewrites those fields of the first entry in both of its headers.
  std::string python_zip(const std::string& body) const {
    static const std::string preamble = R"(import io, struct, sys, zipfile
buf = io.BytesIO()
z = zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED)
def info(name, **kw):
    zi = zipfile.ZipInfo(name)
    zi.compress_type = zipfile.ZIP_DEFLATED
    for k, v in kw.items():
        setattr(zi, k, v)
    return zi
PATCH = {}
)";
    static const std::string ending = R"(
z.close()
data = bytearray(buf.getvalue())
c = data.index(b"PK\x01\x02")
for field, (local, central, fmt) in {"flags": (6, 8, "<H"), "crc": (14, 16, "<I"), "size": (22, 24, "<I")}.items():
    if field in PATCH:
        struct.pack_into(fmt, data, local, PATCH[field])
        struct.pack_into(fmt, data, c + central, PATCH[field])
open(sys.argv[1], "wb").write(data)
)";
    const std::filesystem::path out = data_.path() / "made.zip";
    const RunResult r = run_to_end({"python3", "-c", preamble + body + ending, out.string()});
    EXPECT_EQ(r.exit_code, 0) << body;
    std::string bytes = slurp(out);
    std::filesystem::remove(out);
    return bytes;
  }

  // Runs a Python check over `zip_bytes` (as `z`, an open ZipFile);
  // answers its standard output.
  std::string python_read(const std::string& zip_bytes, const std::string& body) const {
    const std::filesystem::path in = data_.path() / "read.zip";
    spit(in, zip_bytes);
    const RunResult r =
        run_to_end({"python3", "-c", "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n" + body, in.string()});
    EXPECT_EQ(r.exit_code, 0) << body;
    std::filesystem::remove(in);
    return r.out;
  }

  std::filesystem::path inbox(const std::string& id) const { return data_.path() / "template-inbox" / id; }
};

}  // namespace lv::test
