/*
 * Applies order-service requests to the in-memory State and writes the outcome into a SOAP answer.
 * handle picks an operation by name; each one looks up the order, changes it or collects errors,
 * then appends the response header with those errors. Names move through numeric statuses, and a
 * certificate covers the domain plus the names that have reached kIssued. Certificates come from
 * pki::issue through issue_certificate, which issuing, order creation and renewal share and which
 * keeps the replaced certificate beside the new one. URL verification is split into a plan and a
 * finish step, so the order is looked up afresh after the pages were fetched.
 */
#include "orders.h"

#include "util.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace ordersim::orders {
namespace {

using std::chrono::hours;

// Codes returned to the client in soap::Error, together with the field or host name at fault and a
// message.
constexpr long long kOrderNotFound = -4001;
constexpr long long kFieldRequired = -4002;
constexpr long long kBadCsr = -4003;
constexpr long long kNameInOrder = -4010;
constexpr long long kCannotCancel = -4011;
constexpr long long kCannotDelete = -4012;
constexpr long long kUnknownOperation = -4013;
constexpr long long kInvalidName = -4014;
constexpr long long kVerificationFailed = -4020;
constexpr long long kNothingToRenew = -4030;
constexpr long long kIssueFailed = -4031;
constexpr long long kAwaitingValidation = -4032;

// Counted as 365 days, so a certificate spanning a leap day ends one calendar day earlier.
const auto kYear = hours(24 * 365);

// The result points into the store, so use it only while the store's mutex is held. Null means
// there is no such order, and callers turn that into an error answer.
Order* find_order(State& state, const std::string& id) {
  auto it = state.orders.find(id);
  return it == state.orders.end() ? nullptr : &it->second;
}

// The service compares names as the DNS does: without letter case.
OrderName* find_name(Order& order, const std::string& name) {
  // The pointer refers to an element of order.names, so do not keep it across an insertion, which
  // may move the elements.
  for (auto& n : order.names)
    if (lower(n.name) == lower(name)) return &n;
  return nullptr;
}

// Cancelled and deleted names stay in the order as records. They no longer count as licences, and
// add_name may bring them back.
bool live(int status) { return status != kCancelled && status != kDeleted; }

// 253 characters is the longest a DNS name can be in text form. A trailing dot is refused here, so
// order_ov strips it beforehand. Underscore and star are let through for service labels and
// wildcards. The allowed set has no comma, which matters because pki::issue joins the names with
// commas.
bool valid_dns_name(const std::string& name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*';
  });
}

soap::Error not_found() { return {kOrderNotFound, "OrderID", "Order not found"}; }

// Names the certificate lists: the domain first, then every issued name.
std::vector<std::string> certificate_names(const Order& order) {
  // The domain has to come first: pki::issue uses the first name as the common name when the order
  // has no subject of its own.
  std::vector<std::string> names = {order.domain};
  for (const auto& n : order.names) {
    if (n.status != kIssued) continue;
    // The domain may also have been added to the order as a name, perhaps in other letter case; it
    // is listed once.
    const bool dup = std::any_of(names.begin(), names.end(), [&](const std::string& x) { return lower(x) == lower(n.name); });
    if (!dup) names.push_back(n.name);
  }
  return names;
}

// A new certificate starts after the one it replaces (`replaced`, its start
// date), as a real authority's does, so that a client can tell which is the
// newer: starts have whole seconds, and two certificates may come in one.
// Starts lie a day back, so the second added stays in the past.
Clock::time_point start_after(const std::string& replaced, Clock::time_point from, Clock::time_point until) {
  // If there is no readable earlier date, the wanted start is used unchanged.
  const auto previous = parse_rfc3339(replaced);
  if (!previous) return from;
  const auto next = *previous + std::chrono::seconds(1);
  // With an old start of 12:00:00, a wanted start of 12:00:00 becomes 12:00:01, while 12:05:00
  // stays as it is. If the certificate would end at 12:00:01 or before, the wanted start is kept
  // too, since the moved one would leave no validity period.
  return from < next && next < until ? next : from;
}

// Shared by issue, create and renew_for. The order is written to only after pki::issue has
// succeeded, so on an error its certificate fields are still the old ones. Name statuses are not
// touched here: callers set them first, because certificate_names reads them.
std::expected<void, std::string> issue_certificate(Order& order, const pki::Authority& ca, Clock::time_point from,
                                                   Clock::time_point until) {
  if (!order.cert_pem.empty()) from = start_after(order.start_date, from, until);
  pki::IssueRequest req;
  req.public_key_pem = order.public_key_pem;
  req.subject_der_hex = order.subject_der_hex;
  req.dns_names = certificate_names(order);
  req.not_before = from;
  req.not_after = until;
  auto issued = pki::issue(ca, req);
  if (!issued) return std::unexpected(issued.error());
  // Move the current certificate aside before it is overwritten below. Only one earlier
  // certificate is kept, so a third issue drops the first.
  if (!order.cert_pem.empty()) {
    order.previous_cert_pem = order.cert_pem;
    order.previous_serial = order.serial;
    order.previous_start_date = order.start_date;
    order.previous_end_date = order.end_date;
  }
  order.cert_pem = issued->pem;
  order.serial = issued->serial_hex;
  // The dates are taken from the finished certificate and not from the request, so they match its
  // whole seconds exactly.
  order.start_date = rfc3339(issued->not_before);
  order.end_date = rfc3339(issued->not_after);
  order.complete_date = now_rfc3339();
  return {};
}

// Draws again until the id is free, because storing under a taken id would overwrite that order.
std::string new_order_id(const State& state) {
  for (;;) {
    std::string id = "QRVO" + random_digits(10);
    if (!state.orders.contains(id)) return id;
  }
}

// ---- getByOrderID ----------------------------------------------------------

int order_status(const Order& order) {
  // Waiting for validation outranks a certificate, so an order that has both still reports 1.
  // Otherwise it is 2 without a certificate and 3 with one.
  if (order.awaiting_validation) return 1;
  return order.cert_pem.empty() ? 2 : 3;
}

void write_order_info(pugi::xml_node detail, const Order& order) {
  auto info = detail.append_child("OrderInfo");
  soap::add_text(info, "OrderID", order.id);
  soap::add_text(info, "ProductCode", order.product);
  soap::add_text(info, "OrderKind", order.kind);
  // The domain takes one licence and each live name another: three names of which one is cancelled
  // give 1 + 2 = 3.
  const auto live_names = std::count_if(order.names.begin(), order.names.end(), [](auto& n) { return live(n.status); });
  soap::add_text(info, "Licenses", std::to_string(1 + live_names));
  for (const char* option : {"ValidityPeriodCustomizeOption", "InsuranceOption", "CVSupportOption", "RenewalExtentionOption"})
    soap::add_text(info, option, "false");
  soap::add_text(info, "DomainName", order.domain);
  soap::add_text(info, "OrderDate", order.order_date);
  if (!order.complete_date.empty()) soap::add_text(info, "OrderCompleteDate", order.complete_date);
  soap::add_text(info, "OrderStatus", std::to_string(order_status(order)));
}

void write_names(pugi::xml_node detail, const Order& order) {
  auto info = detail.append_child("VeltoOVSANInfo");
  soap::add_text(info, "MetaTag", order.meta_tag);
  // Cancelled and deleted names are listed as well, with their status. Dates that are not set are
  // left out instead of being written as empty elements.
  for (const auto& n : order.names) {
    auto d = info.append_child("VeltoOVSANDetail");
    soap::add_text(d, "VeltoOVSAN", n.name);
    soap::add_text(d, "VeltoOVSANStatus", std::to_string(n.status));
    if (!n.order_date.empty()) soap::add_text(d, "OrderDate", n.order_date);
    if (!n.approval_date.empty()) soap::add_text(d, "ApprovalDate", n.approval_date);
    if (!n.issue_date.empty()) soap::add_text(d, "IssueDate", n.issue_date);
  }
}

void write_certificate(pugi::xml_node detail, const Order& order, const pki::Authority& ca) {
  if (order.cert_pem.empty()) return;
  auto info = detail.append_child("CertificateInfo");
  const auto end = parse_rfc3339(order.end_date);
  // Worked out at query time, so a certificate turns from 1 to 2 when its end passes, without any
  // change to the store. An unreadable end date also gives 2.
  const bool valid = end && *end > Clock::now();
  soap::add_text(info, "CertificateStatus", valid ? "1" : "2");
  soap::add_text(info, "StartDate", order.start_date);
  soap::add_text(info, "EndDate", order.end_date);
  soap::add_text(info, "SerialNumber", order.serial);
  auto fulfillment = detail.append_child("Fulfillment");
  auto cas = fulfillment.append_child("CACertificates");
  // Paired by index with pki::chain_pems, which returns the intermediate first and then the root.
  // A longer chain needs more entries here.
  const char* types[] = {"INTER", "ROOT"};
  const auto chain = pki::chain_pems(ca);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto c = cas.append_child("CACertificate");
    soap::add_text(c, "CACertType", types[i]);
    soap::add_text(c, "CACert", chain[i]);
  }
  soap::add_text(fulfillment.append_child("ServerCertificate"), "X509Cert", order.cert_pem);
}

void get_order(State& state, const pki::Authority& ca, const soap::Request& req, soap::Answer& answer) {
  const Order* order = find_order(state, req.order_id);
  // The header is written for an unknown order too; it then carries the error and a count of 0,
  // and no OrderDetail follows.
  auto header = soap::add_header(answer.response, "QueryResponseHeader", order ? std::vector<soap::Error>{}
                                                                               : std::vector{not_found()});
  soap::add_text(header, "ReturnCount", order ? "1" : "0");
  if (!order) return;
  auto detail = answer.response.append_child("OrderDetail");
  write_order_info(detail, *order);
  write_names(detail, *order);
  write_certificate(detail, *order, ca);
}

// ---- orderSAN --------------------------------------------------------------

void add_name(Order& order, const soap::SanEntry& e, std::vector<soap::Error>& errors) {
  // A refused entry adds one error and leaves the order as it was. A name that was cancelled or
  // deleted reuses its old entry, so the order holds one entry per name whatever the letter case.
  if (!valid_dns_name(e.name)) {
    errors.push_back({kInvalidName, e.name, "Invalid name"});
    return;
  }
  OrderName* n = find_name(order, e.name);
  if (n && live(n->status)) {
    errors.push_back({kNameInOrder, e.name, "Name is already in the order (status " + std::to_string(n->status) + ")"});
    return;
  }
  if (!n) n = &order.names.emplace_back(OrderName::make(e.name, kAwaitingVerification, {}));
  // While the order itself awaits validation the name cannot be verified yet, and
  // plan_verification rejects it in this status.
  n->status = order.awaiting_validation ? kAwaitingInitiation : kAwaitingVerification;
  n->wildcard = e.wildcard;
  n->order_date = now_rfc3339();
  // A reused entry may carry dates from its earlier life; they would show the name as approved or
  // issued already.
  n->approval_date.clear();
  n->issue_date.clear();
  // The tag belongs to the order, not to the name. It is made once and then kept, so a page that
  // already carries it stays valid for names added later.
  if (order.meta_tag.empty()) order.meta_tag = meta_tag_for(random_hex(16));
}

void change_name(Order& order, const soap::SanEntry& e, std::vector<soap::Error>& errors) {
  const bool cancel = e.operation == "CANCEL";
  OrderName* n = find_name(order, e.name);
  if (!n) {
    errors.push_back({cancel ? kCannotCancel : kCannotDelete, e.name, "Name is not in the order"});
    return;
  }
  // The two operations split the life of a name: before issue it can be cancelled, from kIssued on
  // it can be deleted. The checks are numeric ranges, so they depend on the values of the status
  // constants; renumbering those changes what is allowed here.
  const bool allowed = cancel ? (n->status <= kApproved && n->status >= 0) || n->status == kPhishingCheck
                              : n->status >= kIssued && n->status <= 6;
  if (!allowed) {
    errors.push_back({cancel ? kCannotCancel : kCannotDelete, e.name,
                      std::string("Name cannot be ") + (cancel ? "cancelled" : "deleted") + " in status " +
                          std::to_string(n->status)});
    return;
  }
  n->status = cancel ? kCancelled : kDeleted;
}

void order_san(State& state, const soap::Request& req, soap::Answer& answer) {
  Order* order = find_order(state, req.order_id);
  if (!order) {
    soap::add_header(answer.response, "OrderResponseHeader", {not_found()});
    return;
  }
  std::vector<soap::Error> errors;
  // Entries are applied in turn and independently: a failed one does not undo the others. Later
  // entries see the effect of earlier ones, so the same name added twice in one request succeeds
  // once and then gives kNameInOrder.
  for (const auto& e : req.entries) {
    if (e.operation == "ADDITION")
      add_name(*order, e, errors);
    else if (e.operation == "CANCEL" || e.operation == "DELETE")
      change_name(*order, e, errors);
    else
      errors.push_back({kUnknownOperation, e.name, "Unknown operation '" + e.operation + "'"});
  }
  // Written after the loop because it needs the full error list, and before VeltoOVSANInfo because
  // elements appear in the order they are appended.
  soap::add_header(answer.response, "OrderResponseHeader", errors);
  soap::add_text(answer.response.append_child("VeltoOVSANInfo"), "MetaTag", order->meta_tag);
}

// ---- issueOrder / issueRenewal ---------------------------------------------

void issue(State& state, const pki::Authority& ca, const soap::Request& req, soap::Answer& answer, bool renewal) {
  // The checks run from the order's existence to its state, and the first that fails gives the
  // only error. A plain issue works with or without an earlier certificate, whereas a renewal
  // needs one.
  Order* order = find_order(state, req.order_id);
  std::vector<soap::Error> errors;
  if (!order) {
    errors.push_back(not_found());
  } else if (order->awaiting_validation) {
    errors.push_back({kAwaitingValidation, "OrderID", "Order is awaiting validation"});
  } else if (renewal && order->cert_pem.empty()) {
    errors.push_back({kNothingToRenew, "OrderID", "Order has no certificate to renew"});
  } else {
    // The names are marked issued before the certificate is made, as certificate_names lists only
    // issued ones. This copy is what brings their old status and dates back if issuing fails.
    const Order before = *order;
    const auto now = Clock::now();
    for (auto& n : order->names)
      if (n.status == kApproved) {
        n.status = kIssued;
        n.issue_date = rfc3339(now);
      }
    // Started a day back as every certificate of the simulator, so that a
    // later one never starts before it.
    if (auto ok = issue_certificate(*order, ca, now - hours(24), now + kYear); !ok) {
      *order = before;  // nothing changes when no certificate came out
      errors.push_back({kIssueFailed, "OrderID", "Issuing failed: " + ok.error()});
    } else if (renewal) {
      order->kind = "RENEWAL";
    }
  }
  soap::add_header(answer.response, "OrderResponseHeader", errors);
}

// ---- orderOV ---------------------------------------------------------------

void order_ov(State& state, const soap::Request& req, soap::Answer& answer) {
  std::string domain = req.hostname;
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  std::vector<soap::Error> errors;
  // A placeholder error until the host name has passed its checks. Whenever the CSR was not read
  // or is bad, errors is not empty, so the return below comes before csr is dereferenced.
  std::expected<pki::CsrInfo, std::string> csr = std::unexpected(std::string());
  if (domain.empty()) {
    errors.push_back({kFieldRequired, "Hostname", "Hostname is required"});
  } else if (!valid_dns_name(domain)) {
    errors.push_back({kInvalidName, "Hostname", "Invalid host name"});
  } else if (csr = pki::read_csr(req.csr); !csr) {
    errors.push_back({kBadCsr, "CSR", "Invalid CSR: " + csr.error()});
  }
  soap::add_header(answer.response, "OrderResponseHeader", errors);
  if (!errors.empty()) return;
  Order order;
  order.id = new_order_id(state);
  order.domain = domain;
  order.order_date = now_rfc3339();
  order.public_key_pem = csr->public_key_pem;
  order.subject_der_hex = csr->subject_der_hex;
  order.approver_email = req.approver_email;
  // A new order waits for the authority's validation of the organisation.
  order.awaiting_validation = true;
  soap::add_text(answer.response, "OrderID", order.id);
  // std::move is only a cast here: operator[] copies the id as the key before the assignment moves
  // the order's contents.
  state.orders[order.id] = std::move(order);
}

}  // namespace

std::string meta_tag_for(const std::string& token) {
  return "<meta name=\"veltoria-verification\" content=\"" + token + "\">";
}

// An operation that is not listed leaves the answer untouched.
void handle(State& state, const pki::Authority& ca, const soap::Request& req, soap::Answer& answer) {
  if (req.operation == "getByOrderID")
    get_order(state, ca, req, answer);
  else if (req.operation == "orderSAN")
    order_san(state, req, answer);
  else if (req.operation == "issueOrder" || req.operation == "issueRenewal")
    issue(state, ca, req, answer, req.operation == "issueRenewal");
  else if (req.operation == "orderOV")
    order_ov(state, req, answer);
}

// The plan holds copies and no pointers into the store, so it stays valid after the lock is
// released. It has one item per requested entry, in the same order, and an unknown order gives an
// empty plan with order_found false.
VerifyPlan plan_verification(const State& state, const soap::Request& req) {
  VerifyPlan plan;
  auto it = state.orders.find(req.order_id);
  if (it == state.orders.end()) return plan;
  const Order& order = it->second;
  plan.order_found = true;
  plan.meta_tag = order.meta_tag;
  for (const auto& e : req.entries) {
    VerifyItem item{e.name, e.protocol, {}};
    // Only a name in kAwaitingVerification gets an item without an error, and just those are worth
    // fetching for.
    auto n = std::find_if(order.names.begin(), order.names.end(), [&](auto& x) { return lower(x.name) == lower(e.name); });
    if (n == order.names.end())
      item.error = "Name is not in the order";
    else if (n->status == kAwaitingInitiation)
      item.error = "Order is awaiting validation";
    else if (n->status != kAwaitingVerification)
      item.error = "Name is not waiting for verification (status " + std::to_string(n->status) + ")";
    plan.items.push_back(std::move(item));
  }
  return plan;
}

void finish_verification(State& state, const soap::Request& req, const VerifyPlan& plan, soap::Answer& answer) {
  // Looked up again because the order may have been replaced or removed while no lock was held.
  Order* order = find_order(state, req.order_id);
  if (!order || !plan.order_found) {
    soap::add_header(answer.response, "OrderResponseHeader", {not_found()});
    return;
  }
  std::vector<soap::Error> errors;
  for (const auto& item : plan.items) {
    // The error field is the only result read here, so a failed fetch has to be recorded in it; an
    // item with an empty error counts as verified.
    if (!item.error.empty()) {
      errors.push_back({kVerificationFailed, item.name, "Verification failed: " + item.error});
      continue;
    }
    OrderName* n = find_name(*order, item.name);
    // The status is checked again for the same reason as the order: a name cancelled during the
    // fetch must not become approved. It also makes a name listed twice harmless, as the second
    // item finds it approved already.
    if (n && n->status == kAwaitingVerification) {
      n->status = kApproved;
      n->approval_date = now_rfc3339();
    }
  }
  soap::add_header(answer.response, "OrderResponseHeader", errors);
}

// Builds the order completely before storing it, so an error on the way leaves an existing order
// with this id unchanged.
std::expected<void, std::string> create(State& state, const pki::Authority& ca, const NewOrder& wanted) {
  if (wanted.id.empty() || wanted.domain.empty()) return std::unexpected("order_id and domain are required");
  Order order;
  std::string replaced_start;  // of the certificate the order had, made again
  order.id = wanted.id;
  order.domain = wanted.domain;
  order.order_date = now_rfc3339();
  order.awaiting_validation = wanted.awaiting_validation;
  // An order made again under its id keeps its key, as a server keeps its
  // key from one certificate of the order to the next.
  if (auto old = state.orders.find(wanted.id); old != state.orders.end() && !old->second.key_pem.empty()) {
    order.key_pem = old->second.key_pem;
    order.public_key_pem = old->second.public_key_pem;
    // Remembered separately because the new Order starts without a certificate, and
    // issue_certificate therefore would not see that one is being replaced.
    replaced_start = old->second.start_date;
  } else {
    auto key = pki::new_rsa_key();
    if (!key) return std::unexpected(key.error());
    order.key_pem = pki::private_key_pem(key->get());
    order.public_key_pem = pki::public_key_pem(key->get());
  }
  for (const auto& [name, status] : wanted.names) {
    OrderName n = OrderName::make(name, status, order.order_date);
    // Dates follow from the status given: an issued name gets both dates, an approved one only the
    // approval date, and a cancelled or deleted one neither.
    if (status >= kApproved && live(status)) n.approval_date = order.order_date;
    if (status >= kIssued && live(status)) n.issue_date = order.order_date;
    order.names.push_back(std::move(n));
  }
  // Three cases: no value makes a random token, exactly 32 hex digits are wrapped in the element,
  // and anything else, the empty string included, is stored as given.
  if (!wanted.meta_tag)
    order.meta_tag = meta_tag_for(random_hex(16));
  else if (wanted.meta_tag->size() == 32 &&
           std::all_of(wanted.meta_tag->begin(), wanted.meta_tag->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    order.meta_tag = meta_tag_for(*wanted.meta_tag);
  else
    order.meta_tag = *wanted.meta_tag;  // taken as the whole element, so tests can script odd ones
  if (wanted.cert_days) {
    const auto now = Clock::now();
    // Days may be fractional or negative: 0.5 ends in twelve hours, and -1 ended a day ago.
    const auto until = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::ratio<86400>>(*wanted.cert_days));
    // Taking the earlier of now and the end keeps the start before the end for expired
    // certificates: with -1 day the validity runs from two days ago to one day ago.
    const auto from = start_after(replaced_start, std::min(now, until) - hours(24), until);
    if (auto ok = issue_certificate(order, ca, from, until); !ok) return std::unexpected(ok.error());
    // Replaces the current time that issue_certificate has just set, so the completion date agrees
    // with the certificate's start.
    order.complete_date = order.start_date;
  }
  // Replaces the whole entry: of an earlier order with this id, only the key pair has been carried
  // over.
  state.orders[order.id] = std::move(order);
  return {};
}

namespace {

// Finds the first descendant by its name without the namespace prefix, so "ns:X509Cert" matches
// "X509Cert". The result is a null node, which tests as false, when there is none.
pugi::xml_node child_named(pugi::xml_node root, const char* local) {
  return root.find_node([&](pugi::xml_node n) {
    const std::string name = n.name();
    const auto colon = name.rfind(':');
    return (colon == std::string::npos ? name : name.substr(colon + 1)) == local;
  });
}

}  // namespace

void show_other_certificate(const State& state, const pki::Authority& ca, const std::string& order_id,
                            const std::string& kind, soap::Answer& answer) {
  const auto found = state.orders.find(order_id);
  const Order* order = found == state.orders.end() ? nullptr : &found->second;
  // Works on an answer that get_order has already filled. Without a certificate those elements do
  // not exist, and the answer is left alone.
  auto cert = child_named(answer.doc, "X509Cert");
  auto info = child_named(answer.doc, "CertificateInfo");
  if (!order || !cert || !info) return;
  if (kind == "previous-certificate") {
    // Nothing has been replaced yet, so the answer goes on showing the current certificate.
    if (order->previous_cert_pem.empty()) return;
    cert.text().set(order->previous_cert_pem.c_str());
    // The status has to be worked out again from the older end date, since the previous
    // certificate may have expired while the current one is valid.
    const auto end = parse_rfc3339(order->previous_end_date);
    info.child("CertificateStatus").text().set(end && *end > Clock::now() ? "1" : "2");
    info.child("StartDate").text().set(order->previous_start_date.c_str());
    info.child("EndDate").text().set(order->previous_end_date.c_str());
    info.child("SerialNumber").text().set(order->previous_serial.c_str());
    return;
  }
  // other-key: the same names and dates, certified for a key of nobody's.
  auto key = pki::new_rsa_key();
  const auto from = parse_rfc3339(order->start_date), until = parse_rfc3339(order->end_date);
  if (!key || !from || !until) return;
  pki::IssueRequest req;
  req.public_key_pem = pki::public_key_pem(key->get());
  req.subject_der_hex = order->subject_der_hex;
  req.dns_names = certificate_names(*order);
  req.not_before = *from;
  req.not_after = *until;
  // Only the answer gets this certificate; the order is const and keeps its own. The new private
  // key is dropped on return.
  if (auto issued = pki::issue(ca, req)) cert.text().set(issued->pem.c_str());
}

// Leaves the name statuses alone, unlike issue: a name that is approved but not yet issued stays
// out of the new certificate.
std::expected<void, std::string> renew_for(State& state, const pki::Authority& ca, const std::string& order_id,
                                           double days) {
  Order* order = find_order(state, order_id);
  if (!order) return std::unexpected("order " + order_id + " not found");
  if (order->public_key_pem.empty()) return std::unexpected("order " + order_id + " has no key");
  const auto now = Clock::now();
  const auto until = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::ratio<86400>>(days));
  // issue_certificate may still move this start to one second after the current certificate's, so
  // that two renewals in quick succession can be told apart.
  return issue_certificate(*order, ca, std::min(now, until) - hours(24), until);
}

}  // namespace ordersim::orders
