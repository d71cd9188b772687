/*
 * Checks which served certificates count as older than the order's, and how the findings gathered
 * in one run context turn into a single reason for a reload.
 */
#include "reruzavazad/served.h"

#include <gtest/gtest.h>

#include "platform/pem.h"
#include "platform/x509.h"
#include "reruzavazad/probe.h"
#include "reruzavazad/context.h"
#include "test_certs.h"

using namespace reruzavazad;

namespace {

// The parse result is dereferenced unchecked, so `pem` must hold at least one certificate.
platform::X509Ptr parsed(const std::string& pem) { return std::move(platform::FirstBlockCertificates(pem)->front()); }

}  // namespace

TEST(Served, WhatCallsForAReloadBeyondTheWorkflow) {
  Options options;
  std::unique_ptr<Gate> gate = ChooseGate(false);
  RunContext ctx(options, *gate);
  testcerts::Key key = testcerts::newKey();
  auto current = parsed(testcerts::certificate(key.get(), "DNS:order.test"));
  // Key and name match the current certificate's, so only the last two arguments set the two
  // apart.
  auto older = parsed(testcerts::certificate(key.get(), "DNS:order.test", -100, -10));

  // Without a certificate of the order nothing served is older.
  EXPECT_FALSE(OlderThanOrder(older.get(), ""));

  ctx.order.keyHash = getModulusHash(current.get());
  ctx.order.der = platform::Der(current.get());
  EXPECT_FALSE(OlderThanOrder(current.get(), ctx.order.der));
  EXPECT_TRUE(OlderThanOrder(older.get(), ctx.order.der));
  // Comparing records nothing in the context: a website has to be noted before it gives a reason.
  EXPECT_EQ(ctx.decisions.staleServedBy, "");
  EXPECT_FALSE(ReloadReason(ctx, "127.0.0.1", 1).has_value());
  // The first website that serves an older one is named.
  NoteServedOlderCertificate(ctx, "older.test");
  NoteServedOlderCertificate(ctx, "later.test");
  EXPECT_EQ(ctx.decisions.staleServedBy, "older.test");
  EXPECT_EQ(ReloadReason(ctx, "127.0.0.1", 443).value_or(""),
            "older.test still serves an older certificate of the order");
  // The noted website is still set here, so this shows that changed files take precedence over it.
  ctx.outcome.filesChanged = true;
  EXPECT_EQ(ReloadReason(ctx, "127.0.0.1", 443).value_or(""),
            "the certificate files changed on disk in this run");
}
