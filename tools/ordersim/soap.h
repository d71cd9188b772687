// The SOAP 1.1 wire format of the order service: reading a request envelope
// into a Request (by local names, namespaces ignored, strict about the
// fields each operation has) and writing answer envelopes and faults.
#pragma once

#include <pugixml.hpp>

#include <expected>
#include <string>
#include <vector>

namespace ordersim::soap {

struct SanEntry {
  std::string name;
  std::string operation;  // orderSAN
  bool wildcard = false;  // orderSAN
  std::string protocol;   // urlVerification
};

struct Request {
  std::string operation;
  std::string user;
  std::string password;
  std::string order_id;
  std::vector<SanEntry> entries;
  // orderOV
  std::string environment;
  std::string hostname;
  std::string approver_email;
  std::string csr;
};

// The operation named in an envelope, or empty when the body is no envelope;
// used to log and script requests before they are checked.
std::string sniff_operation(const std::string& body);

// The service ("ZepOrder" / "ZepQuery") an operation belongs to; empty if unknown.
std::string service_of(const std::string& operation);

// Reads a request that arrived at the given service. The error text says
// what breaks the contract; the caller answers it with a fault.
std::expected<Request, std::string> parse_request(const std::string& service, const std::string& body);

struct Error {
  long long code = 0;
  std::string field;
  std::string message;
};

// An answer under construction: Envelope/Body/zep:OPResponse/Response.
struct Answer {
  pugi::xml_document doc;
  pugi::xml_node response;
};
void begin(Answer& answer, const std::string& operation);
// The header element of an operation: QueryResponseHeader for
// getByOrderID, OrderResponseHeader for all others.
std::string header_name(const std::string& operation);
// Appends the header with SuccessCode, Errors (when any) and Timestamp.
pugi::xml_node add_header(pugi::xml_node parent, const std::string& name, const std::vector<Error>& errors);
// Appends <name>text</name>; the text is escaped when written.
pugi::xml_node add_text(pugi::xml_node parent, const char* name, const std::string& text);
std::string serialize(const pugi::xml_document& doc, bool latin1 = false);

std::string fault(const std::string& faultcode, const std::string& faultstring);

}  // namespace ordersim::soap
