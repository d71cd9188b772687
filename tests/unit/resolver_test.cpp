// The resolver under the load of a run that probes ahead: one channel that
// many threads look up on at once, and the answers a run shares between its
// probes and its name checks.
#include "platform/resolver.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "names_peers.h"
#include "platform/resolver_channel.h"

namespace {

using Addresses = std::vector<std::string>;

long asked(const testpeers::DnsServer& dns, const std::string& question) {
  auto all = dns.questions();
  return std::count(all.begin(), all.end(), question);
}

}  // namespace

// Within a run the probe's connection and the name check ask for the same
// name, once relative and once absolute: the DNS hears it once. The DNS's
// "no such name" is kept too, but only for the spelling whose text it is.
TEST(SharedAnswers, TheDnsHearsEachNameOnce) {
  testpeers::DnsServer dns({{"site.com", {{"127.0.1.10"}, {"2001:db8::10"}}}}, {"com"});
  const Addresses site{"127.0.1.10", "2001:db8::10"};
  {
    platform::SharedAnswers answers;
    platform::SharedAnswers inner;  // nested: the outer one keeps sharing
    EXPECT_EQ(platform::LookupHost("site.com"), site);
    EXPECT_EQ(platform::LookupHost("site.com."), site);
    for (int i = 0; i < 2; ++i) {
      auto gone = platform::LookupHost("none.com.");
      ASSERT_FALSE(gone);
      EXPECT_EQ(gone.error().text, "lookup none.com.: Domain name not found");
      EXPECT_TRUE(gone.error().definite);
    }
    auto relative = platform::LookupHost("none.com");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().text, "lookup none.com: Domain name not found");
    EXPECT_EQ(platform::LookupHost("127.0.0.7"), Addresses{"127.0.0.7"});
  }
  EXPECT_EQ(asked(dns, "A site.com"), 1);
  EXPECT_EQ(asked(dns, "AAAA site.com"), 1);
  EXPECT_EQ(asked(dns, "A none.com"), 2);

  // Outside a run's sharing every lookup is asked anew.
  EXPECT_EQ(platform::LookupHost("site.com."), site);
  EXPECT_EQ(asked(dns, "A site.com"), 2);
}

// A lookup that got no answer says nothing about the name: it is asked
// again, and never handed to a later question.
TEST(SharedAnswers, NoAnswerIsAskedAgain) {
  testpeers::DnsServer dns({{"site.com", {{"127.0.1.10"}, {}}}}, {"com"});
  platform::SharedAnswers answers;
  dns.silent = true;
  auto first = platform::LookupHost("site.com.");
  ASSERT_FALSE(first);
  EXPECT_FALSE(first.error().definite);
  long before = asked(dns, "A site.com");
  dns.silent = false;
  EXPECT_EQ(platform::LookupHost("site.com."), Addresses{"127.0.1.10"});
  EXPECT_EQ(platform::LookupHost("site.com"), Addresses{"127.0.1.10"});
  EXPECT_EQ(asked(dns, "A site.com"), before + 1);
}

// Sixteen probes look up on the one channel at once: each gets its own
// answer, whoever happens to read it off the socket.
TEST(SharedChannel, ManyThreadsLookUpTogether) {
  std::map<std::string, testpeers::Records> table;
  for (int i = 0; i < 40; ++i) table["host" + std::to_string(i) + ".com"] = {{"127.0.2." + std::to_string(i)}, {}};
  testpeers::DnsServer dns(table, {"com"});
  std::vector<std::string> failures(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 10; ++round) {
        int i = (t * 7 + round * 3) % 40;
        std::string name = "host" + std::to_string(i) + ".com.";
        auto got = platform::LookupHost(name);
        if (!got || *got != Addresses{"127.0.2." + std::to_string(i)})
          failures[t] = name + ": " + (got ? (*got)[0] : got.error().text);
        auto gone = platform::LookupHost("gone" + std::to_string(t) + ".com.");
        if (gone || !gone.error().definite) failures[t] = "gone" + std::to_string(t) + ".com answered";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
}

// Lookups to a server that never answers wait out their limit side by side,
// not one after the other, and every one of them ends.
TEST(SharedChannel, SilentServerEndsEveryLookup) {
  testpeers::DnsServer dns({}, {});
  dns.silent = true;
  auto start = std::chrono::steady_clock::now();
  std::vector<platform::LookupResult> results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &results] { results[t] = platform::LookupHost("site" + std::to_string(t) + ".com."); });
  for (auto& thread : threads) thread.join();
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().definite) << result.error().text;
  }
  // One lookup gives up after some five seconds; eight in a row would take forty.
  EXPECT_LT(seconds, 20) << "the lookups waited one after the other";
}

// The resolver's end, at the process's: a lookup still in flight fails at
// once as cancelled, the thread that waits for it leaves the channel, and
// the channel's descriptors are closed.
TEST(SharedChannel, ClosingEndsTheLookupsInFlight) {
  namespace dns = platform::dns;
  testpeers::DnsServer server({}, {});
  server.silent = true;
  auto owned = std::make_unique<dns::SharedChannel>(dns::Source::System);
  dns::SharedChannel* channel = owned.get();
  dns::Outcome out;
  int wake = -1;
  std::thread waiter([&] {
    std::unique_lock lock(channel->mutex);
    auto ready = dns::ReadyChannel(*channel);
    if (!ready) return;
    wake = channel->wake.fd;
    ++channel->inFlight;
    dns::AskAddresses(*ready, "site.com.", dns::OnAddresses, &out);
    dns::Await(*channel, lock, [&] { return out.done; });
  });
  // The server has heard the question: the lookup is in flight.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (server.questions().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool heard = !server.questions().empty();
  owned.reset();
  waiter.join();
  ASSERT_TRUE(heard);
  ASSERT_TRUE(out.done);
  ASSERT_FALSE(out.value);
  EXPECT_EQ(out.value.error().text, "DNS query cancelled");
  EXPECT_FALSE(out.value.error().definite);
  ASSERT_GE(wake, 0);
  EXPECT_EQ(fcntl(wake, F_GETFD), -1) << "the eventfd is still open";
}

// A run asks its websites' addresses ahead while its probes look them up:
// whoever asks first, the DNS hears each name once, each thread gets the
// answer for its name, and the DNS's "no" names the lookup as asked.
TEST(AskingAhead, EachNameIsAskedOnce) {
  std::map<std::string, testpeers::Records> table;
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    std::string name = "host" + std::to_string(i) + ".com";
    names.push_back(i % 10 == 9 ? "gone" + std::to_string(i) + ".com" : name);
    table[name] = {{"127.0.3." + std::to_string(i)}, {}};
  }
  testpeers::DnsServer dns(table, {"com"});
  platform::SharedAnswers answers;
  std::vector<std::string> failures(8);
  {
    platform::AskingAhead ahead(names);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([t, &names, &failures] {
        for (size_t k = 0; k < names.size(); ++k) {
          size_t i = (k * 7 + t * 11) % names.size();
          // The probes ask as listed; the name checks of a certificate ask
          // the absolute form (a name that does not resolve has none).
          bool gone = names[i].starts_with("gone");
          std::string name = t % 2 || gone ? names[i] : names[i] + ".";
          auto got = platform::LookupHost(name);
          if (gone && (got || got.error().text != "lookup " + name + ": Domain name not found"))
            failures[t] = name + ": " + (got ? (*got)[0] : got.error().text);
          if (!gone && (!got || *got != Addresses{"127.0.3." + std::to_string(i)}))
            failures[t] = name + ": " + (got ? (*got)[0] : got.error().text);
        }
      });
    for (auto& thread : threads) thread.join();
  }
  for (const auto& failure : failures) EXPECT_EQ(failure, "");
  for (const auto& name : names) EXPECT_EQ(asked(dns, "A " + name), 1) << name;
}

// Asking ahead of a server that never answers: the run's end does not wait
// for it, and a lookup of a name still in flight waits for that lookup, not
// for one of its own, and says it got no answer.
TEST(AskingAhead, SilentServer) {
  testpeers::DnsServer dns({{"site.com", {{"127.0.1.10"}, {}}}}, {"com"});
  dns.silent = true;
  platform::SharedAnswers answers;
  auto start = std::chrono::steady_clock::now();
  {
    platform::AskingAhead ahead({"site.com", "other.com"});
  }
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 1) << "the end waited for the lookups in flight";
  auto got = platform::LookupHost("site.com");
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().definite) << got.error().text;
  EXPECT_TRUE(got.error().text.starts_with("lookup site.com: ")) << got.error().text;
  // The two tries of the one lookup asked ahead.
  EXPECT_EQ(asked(dns, "A site.com"), 2) << "asked again instead of waiting";
  // No answer is no answer to keep: asked anew once the server speaks.
  dns.silent = false;
  EXPECT_EQ(platform::LookupHost("site.com"), Addresses{"127.0.1.10"});
}
