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
  testcerts::Key key = testcerts::newKey(), other = testcerts::newKey();
  auto current = parsed(testcerts::certificate(key.get(), "DNS:order.test"));
  auto older = parsed(testcerts::certificate(key.get(), "DNS:order.test", -100, -10));
  auto foreign = parsed(testcerts::certificate(other.get(), "DNS:order.test"));

  // Without a certificate of the order nothing served is older.
  noteServedOrderCertificate("older.test", older.get());
  EXPECT_EQ(State.staleServedBy, "");

  State.veltoHash = getModulusHash(current.get());
  State.veltoDer = platform::Der(current.get());
  for (X509* leaf : {current.get(), foreign.get()}) noteServedOrderCertificate("fine.test", leaf);
  EXPECT_EQ(State.staleServedBy, "");
  noteServedOrderCertificate("older.test", older.get());
  noteServedOrderCertificate("later.test", older.get());
  EXPECT_EQ(State.staleServedBy, "older.test");
  EXPECT_EQ(reloadReason("127.0.0.1", 443).value_or(""),
            "older.test still serves an older certificate of the order");
  State.filesChanged = true;
  EXPECT_EQ(reloadReason("127.0.0.1", 443).value_or(""),
            "the certificate files changed on disk in this run");
  State = RunState{};
}
