#include "reruzavazad/served.h"

#include <gtest/gtest.h>

#include "platform/pem.h"
#include "platform/x509.h"
#include "reruzavazad/probe.h"
#include "reruzavazad/state.h"
#include "test_certs.h"

using namespace reruzavazad;

namespace {

platform::X509Ptr parsed(const std::string& pem) { return std::move(platform::FirstBlockCertificates(pem)->front()); }

}  // namespace

TEST(Served, WhatCallsForAReloadBeyondTheWorkflow) {
  State = RunState{};
  testcerts::Key key = testcerts::newKey();
  auto current = parsed(testcerts::certificate(key.get(), "DNS:order.test"));
  auto older = parsed(testcerts::certificate(key.get(), "DNS:order.test", -100, -10));

  // Without a certificate of the order nothing served is older.
  EXPECT_FALSE(OlderThanOrder(older.get(), ""));

  State.veltoHash = getModulusHash(current.get());
  State.veltoDer = platform::Der(current.get());
  EXPECT_FALSE(OlderThanOrder(current.get(), State.veltoDer));
  EXPECT_TRUE(OlderThanOrder(older.get(), State.veltoDer));
  EXPECT_EQ(State.staleServedBy, "");
  EXPECT_FALSE(ReloadReason("127.0.0.1", 1).has_value());
  // The first website that serves an older one is named.
  NoteServedOlderCertificate("older.test");
  NoteServedOlderCertificate("later.test");
  EXPECT_EQ(State.staleServedBy, "older.test");
  EXPECT_EQ(ReloadReason("127.0.0.1", 443).value_or(""),
            "older.test still serves an older certificate of the order");
  State.filesChanged = true;
  EXPECT_EQ(ReloadReason("127.0.0.1", 443).value_or(""),
            "the certificate files changed on disk in this run");
  State = RunState{};
}
