#include "lan/sessions.hpp"

#include <gtest/gtest.h>

#include <set>

#include "lan/transfer_log.hpp"
#include "support/command_harness.hpp"

namespace lv::lan {
namespace {

LanTransfer record(std::string id, std::string status) {
  LanTransfer t;
  t.id = std::move(id);
  t.direction = "in";
  t.file_name = t.id + ".txt";
  t.status = std::move(status);
  t.created_at = 1;
  return t;
}

std::vector<std::string> statuses(const std::vector<LanTransfer>& list) {
  std::vector<std::string> out;
  for (const LanTransfer& t : list) out.push_back(t.id + ":" + t.status);
  return out;
}

// Writes finishing out of order never put an older history back on disk.
TEST(TransferLog, AnOlderSnapshotNeverOverwritesALaterOne) {
  test::TempDataDir data;
  TransferLog log;
  log.insert(record("a", "done"));
  const TransferLog::Snapshot first = log.snapshot();
  log.insert(record("b", "done"));
  const TransferLog::Snapshot second = log.snapshot();
  ASSERT_LT(first.seq, second.seq);
  log.write(second);
  log.write(first);
  EXPECT_EQ(statuses(load_history()), (std::vector<std::string>{"b:done", "a:done"}));
}

std::multiset<std::string> status_set(const std::vector<LanTransfer>& list) {
  std::multiset<std::string> out;
  for (const LanTransfer& t : list) out.insert(t.status);
  return out;
}

RecvSession two_files(std::string id) {
  RecvSession s;
  s.session_id = std::move(id);
  s.peer.id = "peer";
  s.peer.alias = "Peer";
  s.offers["f1"] = FileOffer{"f1", "one.txt", "text/plain", 3};
  s.offers["f2"] = FileOffer{"f2", "two.txt", "text/plain", 4};
  s.tokens = {{"f1", "t1"}, {"f2", "t2"}};
  s.peer_ip = boost::asio::ip::make_address("10.0.0.2");
  return s;
}

struct Fixture {
  TransferLog log;
  Sessions sessions{log};
  std::shared_ptr<AnswerChannel> channel = std::make_shared<AnswerChannel>();

  void accept(const std::string& id) {
    ASSERT_TRUE(sessions.offer(two_files(id), std::make_unique<AnswerSender>(channel)));
    ASSERT_TRUE(sessions.accept(id, 10));
  }
};

TEST(Sessions, OneReceiveAtATimeAndUploadsOnlyWithTheirTokenFromTheirSender) {
  Fixture f;
  const auto from = boost::asio::ip::make_address("10.0.0.2");
  ASSERT_TRUE(f.sessions.offer(two_files("s1"), std::make_unique<AnswerSender>(f.channel)));
  EXPECT_FALSE(f.sessions.offer(two_files("s2"), std::make_unique<AnswerSender>(f.channel)));
  EXPECT_FALSE(f.sessions.admit_upload("s1", "f1", "t1", from)) << "not accepted yet";
  ASSERT_TRUE(f.sessions.accept("s1", 10));
  EXPECT_EQ(f.log.list().size(), 2u);
  struct Case {
    const char* session;
    const char* file;
    const char* token;
    const char* from;
    bool admitted;
  };
  for (const Case& c : {Case{"s1", "f1", "t1", "10.0.0.2", true}, Case{"s1", "f1", "t2", "10.0.0.2", false},
                        Case{"s2", "f1", "t1", "10.0.0.2", false}, Case{"s1", "f1", "t1", "10.0.0.3", false},
                        Case{"s1", "f9", "t1", "10.0.0.2", false}}) {
    auto got = f.sessions.admit_upload(c.session, c.file, c.token, boost::asio::ip::make_address(c.from));
    EXPECT_EQ(got.has_value(), c.admitted) << c.session << " " << c.file << " " << c.token << " " << c.from;
    if (got) EXPECT_EQ(got->offer->file_name, "one.txt");
  }
}

// The session ends with its last open file; a cancel ends only records
// still receiving, and closes the waiting answer.
TEST(Sessions, SettlingAndCancellingEndTheSessionAndItsRecords) {
  Fixture f;
  f.accept("s1");
  EXPECT_FALSE(f.sessions.settle_file("s1", "f1", std::string("/in/one.txt"), std::nullopt, 20));
  EXPECT_TRUE(f.sessions.holds("s1"));
  EXPECT_TRUE(f.sessions.settle_file("s1", "f2", std::nullopt, std::string("broken"), 21));
  EXPECT_FALSE(f.sessions.holds("s1"));
  EXPECT_TRUE(f.channel->closed) << "the ended session drops its answer";
  EXPECT_EQ(status_set(f.log.list()), (std::multiset<std::string>{"done", "failed"}));

  Fixture g;
  g.accept("s2");
  g.sessions.settle_file("s2", "f1", std::string("/in/one.txt"), std::nullopt, 20);
  EXPECT_FALSE(g.sessions.cancel("other", "stopped", 30)) << "another id leaves it alone";
  EXPECT_TRUE(g.sessions.holds("s2"));
  g.sessions.cancel("s2", "stopped", 30);
  EXPECT_FALSE(g.sessions.holds("s2"));
  EXPECT_EQ(status_set(g.log.list()), (std::multiset<std::string>{"done", "cancelled"}));
  for (const LanTransfer& t : g.log.list()) {
    if (t.status == "cancelled") {
      EXPECT_EQ(t.error, "stopped");
    }
  }
}

TEST(Sessions, OneSendAtATimeAndOnlyAnAnsweredSendIsCancelledByThePeer) {
  TransferLog log;
  Sessions sessions(log);
  ASSERT_TRUE(sessions.reserve_send());
  EXPECT_FALSE(sessions.reserve_send());
  auto flag = std::make_shared<CancelSignal>();
  sessions.start_send(OutgoingSession{"pending", LanPeer{}, flag, true});
  EXPECT_FALSE(sessions.reserve_send()) << "the send holds the slot";
  sessions.cancel("pending", "x", 1);
  EXPECT_FALSE(flag->cancelled()) << "a waiting send is not the peer's to cancel";
  sessions.send_answered("s9");
  sessions.cancel("s9", "x", 1);
  EXPECT_TRUE(sessions.send_cancelled());
  sessions.end_send();
  EXPECT_TRUE(sessions.reserve_send());
}

}  // namespace
}  // namespace lv::lan
