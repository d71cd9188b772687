/*
 * Converts the simulator's state to and from JSON, and loads and saves it as a single file. The
 * generated conversion of State nests the hand-written ones for Order and OrderName, where a key
 * often differs from its field's name, so a writer and its reader must change together. load()
 * replaces the whole state and save() writes all of it, so a change in memory reaches the disk
 * only through a later save(). The readers accept missing keys, but a value of the wrong type
 * throws, which load() turns into an error text.
 */
#include "store.h"

#include "util.h"

#include <arpa/inet.h>

#include <cstdio>
#include <iostream>

namespace ordersim {

// Keys missing from the JSON take the values of a default-constructed object, so a state without
// "tlds" loads with the four built-in ones. A field left out of these lists would be neither saved
// nor restored.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(DnsRecord, a, aaaa, servfail)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Download, status, body_b64, content_type)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(State, user, password, verify_http_port, verify_https_port,
                                                orders, dns, tlds, ptr, json, archive)

void to_json(nlohmann::json& j, const OrderName& n) {
  j = {{"name", n.name},
       {"status", n.status},
       {"wildcard", n.wildcard},
       {"order_date", n.order_date},
       {"approval_date", n.approval_date},
       {"issue_date", n.issue_date}};
}

void from_json(const nlohmann::json& j, OrderName& n) {
  n.name = j.value("name", "");
  // 1 is kAwaitingVerification, the same default as in OrderName.
  n.status = j.value("status", 1);
  n.wildcard = j.value("wildcard", false);
  n.order_date = j.value("order_date", "");
  n.approval_date = j.value("approval_date", "");
  n.issue_date = j.value("issue_date", "");
}

void to_json(nlohmann::json& j, const Order& o) {
  j = {{"OrderID", o.id},
       {"DomainName", o.domain},
       {"ProductCode", o.product},
       {"OrderKind", o.kind},
       {"OrderDate", o.order_date},
       {"OrderCompleteDate", o.complete_date},
       {"awaiting_validation", o.awaiting_validation},
       {"MetaTag", o.meta_tag},
       {"names", o.names},
       {"key", o.key_pem},
       {"public_key", o.public_key_pem},
       {"subject_der_hex", o.subject_der_hex},
       {"ApproverEmail", o.approver_email},
       {"certificate", o.cert_pem},
       {"SerialNumber", o.serial},
       {"StartDate", o.start_date},
       {"EndDate", o.end_date},
       {"previous", {{"certificate", o.previous_cert_pem}, {"SerialNumber", o.previous_serial},
                     {"StartDate", o.previous_start_date}, {"EndDate", o.previous_end_date}}}};
}

void from_json(const nlohmann::json& j, Order& o) {
  o.id = j.value("OrderID", "");
  o.domain = j.value("DomainName", "");
  // The fallbacks for product and kind repeat the initialisers in Order, so both places have to
  // change together.
  o.product = j.value("ProductCode", "VOVSAN");
  o.kind = j.value("OrderKind", "NEW");
  o.order_date = j.value("OrderDate", "");
  o.complete_date = j.value("OrderCompleteDate", "");
  o.awaiting_validation = j.value("awaiting_validation", false);
  o.meta_tag = j.value("MetaTag", "");
  o.names = j.value("names", std::vector<OrderName>{});
  o.key_pem = j.value("key", "");
  o.public_key_pem = j.value("public_key", "");
  o.subject_der_hex = j.value("subject_der_hex", "");
  o.approver_email = j.value("ApproverEmail", "");
  o.cert_pem = j.value("certificate", "");
  o.serial = j.value("SerialNumber", "");
  o.start_date = j.value("StartDate", "");
  o.end_date = j.value("EndDate", "");
  // Without this key an empty object stands in, so the four reads below give empty strings.
  const auto previous = j.value("previous", nlohmann::json::object());
  o.previous_cert_pem = previous.value("certificate", "");
  o.previous_serial = previous.value("SerialNumber", "");
  o.previous_start_date = previous.value("StartDate", "");
  o.previous_end_date = previous.value("EndDate", "");
}

Store::Store(std::filesystem::path dir) : file_(dir / "state.json") {}

bool Store::load(std::string& error) {
  auto text = read_file(file_);
  if (!text) return true;  // first start
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  // With exceptions off, malformed text yields a discarded value. Valid JSON that is no object,
  // such as [], is refused as well.
  if (doc.is_discarded() || !doc.is_object()) {
    error = file_.string() + " is not valid JSON";
    return false;
  }
  try {
    // get() builds a complete State before the assignment, so a conversion that throws halfway
    // leaves the member as it was.
    state = doc.get<State>();
  } catch (const nlohmann::json::exception& e) {
    error = file_.string() + ": " + e.what();
    return false;
  }
  return true;
}

bool Store::save() const {
  // Invalid UTF-8 in a string is written as U+FFFD; under the default handler dump() would throw.
  const std::string text = nlohmann::json(state).dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (write_file_atomic(file_, text)) return true;
  std::cerr << "ordersim: cannot write " << file_ << "\n";
  return false;
}

std::string reverse_name(const std::string& ip) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1) {
    char out[64];
    std::snprintf(out, sizeof out, "%u.%u.%u.%u.in-addr.arpa", buf[3], buf[2], buf[1], buf[0]);
    return out;
  }
  if (inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 15; i >= 0; --i) {
      out += digits[buf[i] & 15];
      out += '.';
      out += digits[buf[i] >> 4];
      out += '.';
    }
    return out + "ip6.arpa";
  }
  return dns_key(ip);  // already a reverse name
}

}  // namespace ordersim
