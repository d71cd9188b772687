#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/pem.h"
#include "platform/x509.h"
#include "reruzavazad/workflow.h"
#include "test_certs.h"

using reruzavazad::AgeMissingNames;
using reruzavazad::DelayMessage;
using reruzavazad::DelayTable;
using Messages = std::vector<DelayMessage>;
using Strings = std::vector<std::string>;

namespace {

soap::VeltoOVSANDetail name(const std::string& n, int64_t status) {
  soap::VeltoOVSANDetail d;
  d.VeltoOVSAN = n;
  d.VeltoOVSANStatus = status;
  return d;
}

}  // namespace

TEST(DeletionDelay, CountsMissingNamesAndActsInTheSeventhRun) {
  std::vector<soap::VeltoOVSANDetail> order{
      name("new.example", 3),  name("aging.example", 1), name("last.example", 0),  name("issued.example", 5),
      name("check.example", 7), name("seen.example", 3),  name("gone.example", 8), name("deleted.example", 9),
      name("odd.example", -2), name("edited.example", 4)};
  soap::Actions actions{{"seen.example", "none"}, {"gone.example", "ADDITION"}};
  DelayTable stored{{"aging.example", 5},  {"last.example", 6},  {"issued.example", 6},  {"check.example", 6},
                    {"seen.example", 3},   {"gone.example", 2},  {"odd.example", 6},     {"edited.example", 40},
                    {"stale.example", 2}};
  auto step = AgeMissingNames(order, actions, stored);

  EXPECT_EQ(step.next, (DelayTable{{"new.example", 1}, {"aging.example", 6}}));
  EXPECT_EQ(step.finalActions, (soap::Actions{{"last.example", "CANCEL"},
                                              {"issued.example", "DELETE"},
                                              {"check.example", "CANCEL"},
                                              {"odd.example", "CANCEL"},
                                              {"edited.example", "DELETE"}}));
  // The start and the end of a delay are warnings; the counts between are not.
  EXPECT_EQ(step.messages,
            (Messages{{logger::Warning, "new.example will be deleted if it keeps invalid or offline, starting first deletion delay"},
                      {logger::Info, "aging.example will be deleted if it keeps invalid or offline, deletion delay  5"},
                      {logger::Warning, "last.example will be cancelled now"}, {logger::Warning, "issued.example will be deleted now"},
                      {logger::Warning, "check.example will be cancelled now"}, {logger::Warning, "odd.example will be cancelled now"},
                      {logger::Warning, "edited.example will be deleted now"}}));
}

TEST(DeletionDelay, SevenRunsFromFirstMissToCancellation) {
  std::vector<soap::VeltoOVSANDetail> order{name("a.example", 2)};
  DelayTable table;
  for (int run = 1; run <= 6; ++run) {
    auto step = AgeMissingNames(order, {}, table);
    ASSERT_TRUE(step.finalActions.empty()) << run;
    table = step.next;
    EXPECT_EQ(table.at("a.example"), run);
  }
  auto seventh = AgeMissingNames(order, {}, table);
  EXPECT_EQ(seventh.finalActions, (soap::Actions{{"a.example", "CANCEL"}}));
  EXPECT_TRUE(seventh.next.empty());
  // Seen again before the end: the count is dropped and starts over later.
  EXPECT_TRUE(AgeMissingNames(order, {{"a.example", "none"}}, table).next.empty());
}

TEST(DeletionDelay, HeldRunKeepsEveryCountAndActsOnNothing) {
  // A lookup without a definite answer: no count starts, grows or ends, and
  // names seen or gone drop their counts as in any run.
  std::vector<soap::VeltoOVSANDetail> order{name("new.example", 3), name("aging.example", 1),
                                            name("last.example", 3), name("seen.example", 3),
                                            name("gone.example", 9)};
  DelayTable stored{{"aging.example", 2}, {"last.example", 6}, {"seen.example", 3}, {"gone.example", 4},
                    {"stale.example", 2}};
  auto step = AgeMissingNames(order, {{"seen.example", "none"}}, stored, true);
  EXPECT_EQ(step.next, (DelayTable{{"aging.example", 2}, {"last.example", 6}}));
  EXPECT_TRUE(step.finalActions.empty());
  EXPECT_TRUE(step.messages.empty());
}

TEST(DeletionDelay, NameListedTwiceActsOnceByItsFirstEntry) {
  // The first entry's cancellation gives the name its action word, and a
  // name with an action word is passed over by the later entries.
  std::vector<soap::VeltoOVSANDetail> order{name("twice.example", 1), name("twice.example", 3)};
  auto step = AgeMissingNames(order, {}, DelayTable{{"twice.example", 6}});
  EXPECT_EQ(step.finalActions, (soap::Actions{{"twice.example", "CANCEL"}}));
  EXPECT_EQ(step.messages, (Messages{{logger::Warning, "twice.example will be cancelled now"}}));
  EXPECT_TRUE(step.next.empty());
}

// Names compare as the DNS compares them: the order's, the websites' and the
// stored ones, whatever their letter case or final dot. The table is kept
// in lower case; messages keep the order's spelling.
TEST(DeletionDelay, NamesCompareWithoutLetterCase) {
  std::vector<soap::VeltoOVSANDetail> order{name("Shop.Example.ORG", 3), name("www.SHOP.example.org", 3),
                                            name("Old.Example.org", 3), name("Mixed.example.org", 1)};
  // The name checks keep the websites' names in lower case.
  soap::Actions actions{{"shop.example.org", "none"}, {"www.shop.example.org", "ADDITION"}};
  DelayTable stored = reruzavazad::FoldDelayTable(
      {{"SHOP.example.org", 4}, {"old.example.org", 5}, {"Old.Example.ORG", 2}, {"mixed.example.org.", 6}});
  EXPECT_EQ(stored, (DelayTable{{"shop.example.org", 4}, {"old.example.org", 2}, {"mixed.example.org", 6}}));
  auto step = AgeMissingNames(order, actions, stored);
  EXPECT_EQ(step.next, (DelayTable{{"old.example.org", 3}}));
  EXPECT_EQ(step.finalActions, (soap::Actions{{"mixed.example.org", "CANCEL"}}));
  EXPECT_EQ(step.messages,
            (Messages{{logger::Info, "Old.Example.org will be deleted if it keeps invalid or offline, deletion delay  2"},
                      {logger::Warning, "Mixed.example.org will be cancelled now"}}));
  // The certificate's names in another case are the order's names.
  EXPECT_EQ(reruzavazad::RemovedButIssued({"ORDER.example", "Gone.Example", "*.WILD.example"},
                                          {name("gone.example", 9), name("wild.EXAMPLE", 8), name("order.example", 9)},
                                          "Order.Example."),
            (Strings{"gone.example", "wild.example"}));
}

TEST(DeletionDelay, RemovedNamesStillInTheCertificateCallForAnIssuance) {
  // The certificate of a deletion whose re-issue failed still lists the
  // name; a name held live in another entry needs nothing, and the order's
  // own domain name is in every certificate whatever its entry says.
  std::vector<soap::VeltoOVSANDetail> order{name("deleted.example", 9), name("cancelled.example", 8),
                                            name("issued.example", 3),  name("readded.example", 9),
                                            name("readded.example", 1), name("wild.example", 9),
                                            name("notlisted.example", 9), name("order.example", 9)};
  Strings certificate{"issued.example", "deleted.example", "cancelled.example", "readded.example",
                      "*.wild.example", "wild.example", "order.example", "deleted.example"};
  EXPECT_EQ(reruzavazad::RemovedButIssued(certificate, order, "order.example"),
            (Strings{"deleted.example", "cancelled.example", "wild.example"}));
  EXPECT_EQ(reruzavazad::RemovedButIssued({}, order, "order.example"), Strings{});
}

TEST(Renewal, DecidesInHoursAndReportsWholeDays) {
  struct Case {
    double hours;
    bool due;
    std::string message;
  } cases[] = {
      {30 * 24 + 23, true, "Requesting a renewal as this certificate will expire in 30 days."},
      {743.99, true, "Requesting a renewal as this certificate will expire in 30 days."},
      {744, false, "Not requesting a renewal, this certificate will expire in 31 days."},
      {24 * 365 + 5, false, "Not requesting a renewal, this certificate will expire in 365 days."},
      {10, true, "Requesting a renewal as this certificate will expire in 0 days."},
      {0.001, true, "Requesting a renewal as this certificate will expire in 0 days."},
      // An ended certificate is not renewed; the warning gives whole days.
      {0, false, "Not requesting a renewal, this certificate ended 0 days ago."},
      {-5, false, "Not requesting a renewal, this certificate ended 0 days ago."},
      {-(24 * 3 + 23), false, "Not requesting a renewal, this certificate ended 3 days ago."},
  };
  for (const auto& c : cases) {
    auto r = reruzavazad::RenewalDecision(c.hours);
    EXPECT_EQ(r.due, c.due) << c.hours;
    EXPECT_EQ(r.message, c.message) << c.hours;
    EXPECT_EQ(r.level, c.hours > 0 ? logger::Info : logger::Warning) << c.hours;
  }
  // No certificate: nothing to decide and nothing to say.
  EXPECT_EQ(reruzavazad::RenewalDecision(std::nullopt).message, "");
}

TEST(Renewal, HoursUntilTheEnd) {
  auto now = std::chrono::system_clock::now();
  EXPECT_DOUBLE_EQ(*reruzavazad::HoursUntil(now + std::chrono::minutes(90), now), 1.5);
  EXPECT_DOUBLE_EQ(*reruzavazad::HoursUntil(now - std::chrono::hours(3), now), -3);
  EXPECT_FALSE(reruzavazad::HoursUntil(std::nullopt, now));  // no certificate
  // The ends of the clock's range: far away, not wrapped round.
  EXPECT_GT(*reruzavazad::HoursUntil(std::chrono::system_clock::time_point::max(), now), 24 * 365 * 200.0);
  EXPECT_LT(*reruzavazad::HoursUntil(std::chrono::system_clock::time_point::min(), now), -24 * 365 * 200.0);
}

namespace {

// A self-signed certificate for `cn`, in PEM.
std::string selfSigned(const char* cn) {
  return testcerts::certificate(testcerts::newKey().get(), "", 0, 1, cn);
}

std::string retype(std::string pem, const std::string& type) {
  for (auto word : {std::string("BEGIN "), std::string("END ")}) {
    auto at = pem.find(word + "CERTIFICATE");
    pem.replace(at, word.size() + 11, word + type);
  }
  return pem;
}

std::string withHeader(std::string pem) {
  return pem.insert(pem.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n");
}

}  // namespace

TEST(PemBlocks, FindsBlocksBetweenTextAndSkipsBrokenOnes) {
  std::string a = selfSigned("a"), b = selfSigned("b");
  std::string broken = "-----BEGIN CERTIFICATE-----\n!!!not base64!!!\n-----END CERTIFICATE-----\n";
  std::string unended = "-----BEGIN CERTIFICATE-----\nAAAA\n";
  std::string text = "# roots\n" + a + "junk between\n" + broken + retype(b, "X509 CRL") + withHeader(a) +
                     "  -----BEGIN CERTIFICATE----- (not at a line start)\n" + unended;
  auto blocks = platform::PemBlocks(text);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].type, "CERTIFICATE");
  EXPECT_FALSE(blocks[0].headers);
  EXPECT_GT(blocks[0].bytes.size(), 100u);
  EXPECT_EQ(blocks[1].type, "X509 CRL");
  EXPECT_TRUE(blocks[2].headers);
  EXPECT_EQ(platform::PemBlocks(text, 1).size(), 1u);
  // The last line may lack its newline.
  a.pop_back();
  EXPECT_EQ(platform::PemBlocks(a).size(), 1u);
  EXPECT_TRUE(platform::PemBlocks("").empty());
}

TEST(RootStore, TakesPlainCertificateBlocksOnly) {
  std::string a = selfSigned("a"), b = selfSigned("b"), c = selfSigned("c"), d = selfSigned("d");
  std::string bundle = a + "comment\n" + retype(b, "TRUSTED CERTIFICATE") + withHeader(c) +
                       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + d;
  auto store = reruzavazad::LoadRootStore(bundle);
  ASSERT_TRUE(store);
  auto empty = reruzavazad::LoadRootStore("");
  ASSERT_TRUE(empty);
  // The store parses its roots when a path needs them: what it holds shows
  // in what it trusts.
  auto trusted = [](X509_STORE* roots, const std::vector<std::string>& pems) {
    Strings names;
    for (const auto& pem : pems) {
      std::unique_ptr<BIO, testcerts::BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
      platform::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (!cert || !platform::VerifyPath(cert.get(), {}, roots, false)) continue;
      char buf[64];
      X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, buf, sizeof buf);
      names.push_back(buf);
    }
    return names;
  };
  EXPECT_EQ(trusted(store.get(), {a, b, c, d}), (Strings{"a", "d"}));
  EXPECT_EQ(trusted(empty.get(), {a, b, c, d}), Strings{});
}
