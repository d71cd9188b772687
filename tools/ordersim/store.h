// The simulator's state: orders with their names and certificates, the
// account, the DNS view, the download site and settings, kept in
// DIR/state.json; plus the per-run scripting data (injected answers and the
// log of received requests), which is not persisted. One mutex guards it all.
#pragma once

#include <nlohmann/json.hpp>

#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ordersim {

// Name statuses of the order service.
enum Status : int {
  kAwaitingInitiation = 0,
  kAwaitingVerification = 1,
  kApproved = 2,
  kIssued = 3,
  kPhishingCheck = 7,
  kCancelled = 8,
  kDeleted = 9,
};

struct OrderName {
  static OrderName make(std::string name, int status, std::string date) {
    OrderName n;
    n.name = std::move(name);
    n.status = status;
    n.order_date = std::move(date);
    return n;
  }
  std::string name;
  int status = kAwaitingVerification;
  bool wildcard = false;
  std::string order_date;
  std::string approval_date;
  std::string issue_date;
};

struct Order {
  std::string id;
  std::string domain;
  std::string product = "VOVSAN";
  std::string kind = "NEW";
  std::string order_date;
  std::string complete_date;
  bool awaiting_validation = false;
  std::string meta_tag;  // the whole <meta> element, empty while none was assigned
  std::vector<OrderName> names;
  std::string key_pem;         // private key, only for orders made through management
  std::string public_key_pem;  // the key every certificate of the order certifies
  std::string subject_der_hex;
  std::string approver_email;
  std::string cert_pem;
  std::string serial;
  std::string start_date;
  std::string end_date;
  // The certificate this one replaced, which a scripted query can show
  // again (a service that answers from a stale copy).
  std::string previous_cert_pem;
  std::string previous_serial;
  std::string previous_start_date;
  std::string previous_end_date;
};

struct DnsRecord {
  std::vector<std::string> a;
  std::vector<std::string> aaaa;
  bool servfail = false;
};

// One file of the download site; status 0 = not set (404).
struct Download {
  int status = 0;
  std::string body_b64;
  std::string content_type;
};

struct State {
  std::string user = "demo";
  std::string password = "demo";
  int verify_http_port = 80;
  int verify_https_port = 443;
  std::map<std::string, Order> orders;
  std::map<std::string, DnsRecord> dns;  // key: dns_key(name)
  std::set<std::string> tlds = {"com", "net", "org", "test"};
  std::map<std::string, std::string> ptr;  // reverse name (dns_key) -> name as given
  Download json;
  Download archive;
};

// One scripted answer, consumed by the next request of its operation.
struct Injection {
  std::string kind;
  nlohmann::json extra;
};

struct ReceivedRequest {
  std::string path;
  std::string operation;
  std::string body;
};

class Store {
 public:
  explicit Store(std::filesystem::path dir);
  // Reads DIR/state.json when it exists; false with a message when it does not parse.
  bool load(std::string& error);
  // Writes the persistent part; call with the mutex held.
  bool save() const;

  std::mutex mu;
  State state;
  std::map<std::string, std::deque<Injection>> injections;
  std::vector<ReceivedRequest> received;

 private:
  std::filesystem::path file_;
};

// Reverse-lookup name of an address, e.g. 1.0.0.127.in-addr.arpa (no final dot).
std::string reverse_name(const std::string& ip);

// JSON forms, also used by the management API.
void to_json(nlohmann::json& j, const OrderName& n);
void from_json(const nlohmann::json& j, OrderName& n);
void to_json(nlohmann::json& j, const Order& o);
void from_json(const nlohmann::json& j, Order& o);

}  // namespace ordersim
