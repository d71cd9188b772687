// The order service's behaviour: each operation applied to the store, with
// the name transitions, meta tags and certificate issuing, written into an
// answer envelope. Also the order creation the management API offers.
#pragma once

#include "pki.h"
#include "soap.h"
#include "store.h"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ordersim::orders {

// Fills `answer` for every operation but urlVerification (which fetches
// pages and so runs in steps, below). Call with the store's mutex held.
void handle(State& state, const pki::Authority& ca, const soap::Request& req, soap::Answer& answer);

// urlVerification in three steps, so that no lock is held while fetching:
// plan (locked) says what to fetch, the caller fetches, finish (locked)
// applies the results and writes the answer.
struct VerifyItem {
  std::string name;
  std::string protocol;
  std::string error;  // already failed before fetching
};
struct VerifyPlan {
  bool order_found = false;
  std::string meta_tag;
  std::vector<VerifyItem> items;
};
VerifyPlan plan_verification(const State& state, const soap::Request& req);
void finish_verification(State& state, const soap::Request& req, const VerifyPlan& plan, soap::Answer& answer);

// The meta tag element for a token of 32 hex digits.
std::string meta_tag_for(const std::string& token);

// Order creation through management.
struct NewOrder {
  std::string id;
  std::string domain;
  std::vector<std::pair<std::string, int>> names;
  std::optional<double> cert_days;  // end of the certificate from now; none = no certificate
  std::optional<std::string> meta_tag;  // none = make one; "" = no tag; 32 hex = that token
  bool awaiting_validation = false;
};
std::expected<void, std::string> create(State& state, const pki::Authority& ca, const NewOrder& wanted);

// Scripted answers about the order's certificate: "previous-certificate"
// shows the one it replaced (when there was one), "other-key" one for the
// same names and dates but another key. Call with the store's mutex held.
void show_other_certificate(const State& state, const pki::Authority& ca, const std::string& order_id,
                            const std::string& kind, soap::Answer& answer);

// A new certificate of the order for its key and names, ending `days` from
// now: the order as it stands some time later.
std::expected<void, std::string> renew_for(State& state, const pki::Authority& ca, const std::string& order_id,
                                           double days);

}  // namespace ordersim::orders
