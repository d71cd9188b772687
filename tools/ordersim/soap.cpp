/*
 * Turns SOAP request text into a Request and builds the XML of answers and faults. Reading is
 * strict: parse_request walks from Envelope to Body, operation and Request, and a Reader at each
 * level of fields refuses missing, repeated or unknown children, so later code gets a complete
 * request or one error message. Element names are compared without their prefix, and namespace
 * URIs are not checked. An answer is started with begin, filled below its response node and turned
 * into text by serialize.
 */
#include "soap.h"

#include "util.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace ordersim::soap {
namespace {

// The result points into the node's own name, so it is valid only as long as the document. A null
// node has an empty name and gives an empty string, which lets callers compare without a null
// test.
const char* local_name(const pugi::xml_node& node) {
  const char* name = node.name();
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

pugi::xml_node child(const pugi::xml_node& parent, const char* name) {
  for (auto c : parent.children())
    if (c.type() == pugi::node_element && std::strcmp(local_name(c), name) == 0) return c;
  return {};
}

std::vector<pugi::xml_node> elements(const pugi::xml_node& parent) {
  std::vector<pugi::xml_node> out;
  for (auto c : parent.children())
    if (c.type() == pugi::node_element) out.push_back(c);
  return out;
}

// The operation element: the first element inside Body.
pugi::xml_node operation_node(const pugi::xml_document& doc) {
  // This is more lenient than parse_request: with several elements in Body it takes the first,
  // where parse_request refuses the request. A missing Body needs no test, since a null node has
  // no children.
  auto envelope = doc.document_element();
  if (!envelope || std::strcmp(local_name(envelope), "Envelope") != 0) return {};
  auto body = child(envelope, "Body");
  auto ops = elements(body);
  return ops.empty() ? pugi::xml_node{} : ops.front();
}

// Checks the children of one element and keeps the first error. Callers must test error after
// fields, because a failure returns an empty map and reading a key from that would just give empty
// text.
struct Reader {
  std::string where;  // path for messages, e.g. "orderSAN/Request"
  std::string error;

  // The text of each expected child; reports a missing, duplicate or unknown
  // child. Children named in `lists` may repeat and are returned separately.
  std::map<std::string, std::string> fields(const pugi::xml_node& node, const std::vector<std::string>& names,
                                            const std::set<std::string>& lists = {},
                                            std::vector<pugi::xml_node>* listed = nullptr) {
    // The order of the children does not matter. An empty element counts as present with empty
    // text, so only absence is reported as missing. Children named in lists are collected without
    // a count; the caller checks how many there are.
    std::map<std::string, std::string> out;
    for (auto c : elements(node)) {
      const std::string name = local_name(c);
      if (lists.contains(name)) {
        if (listed) listed->push_back(c);
        continue;
      }
      if (std::find(names.begin(), names.end(), name) == names.end()) return fail("unexpected element " + name);
      if (out.contains(name)) return fail("element " + name + " appears twice");
      if (!elements(c).empty()) return fail("element " + name + " must hold text only");
      out[name] = c.text().get();
    }
    for (const auto& name : names)
      if (!out.contains(name)) return fail("missing element " + name);
    return out;
  }

  // Returns an empty map so that fields can report and leave in one statement.
  std::map<std::string, std::string> fail(const std::string& what) {
    if (error.empty()) error = what + " in " + where;
    return {};
  }
};

const std::vector<std::string> kOrganization = {"Organization", "OrganizationalUnit", "AddressLine1",
                                                "AddressLine2", "AddressLine3", "Locality",
                                                "StateOrProvince", "PostalCode", "Country", "Phone"};
const std::vector<std::string> kContact = {"FirstName", "LastName", "Phone", "Email"};

// The operation decides the shape of an entry: Name, Operation and Wildcard for orderSAN, Name and
// Protocol otherwise. Positions in messages count from 1, so a bad second entry is reported in
// orderSAN/Request/SANEntry[2]. No nodes at all is a success that adds nothing, which is why
// parse_request can call this for operations without entries.
std::expected<void, std::string> read_san_entries(const std::string& op, const std::vector<pugi::xml_node>& nodes,
                                                  Request& req) {
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    Reader r{op + "/Request/SANEntry[" + std::to_string(i + 1) + "]", {}};
    const bool add = op == "orderSAN";
    auto f = r.fields(nodes[i], add ? std::vector<std::string>{"Name", "Operation", "Wildcard"}
                                    : std::vector<std::string>{"Name", "Protocol"});
    if (!r.error.empty()) return std::unexpected(r.error);
    SanEntry e;
    e.name = f["Name"];
    if (e.name.empty()) return std::unexpected("empty Name in " + r.where);
    if (add) {
      e.operation = f["Operation"];
      // Only the exact lower-case words pass; True or 1 is refused rather than read as false.
      if (f["Wildcard"] != "true" && f["Wildcard"] != "false")
        return std::unexpected("Wildcard must be true or false, not '" + f["Wildcard"] + "' in " + r.where);
      e.wildcard = f["Wildcard"] == "true";
    } else {
      e.protocol = f["Protocol"];
      if (e.protocol != "http" && e.protocol != "https")
        return std::unexpected("Protocol must be http or https, not '" + e.protocol + "' in " + r.where);
    }
    req.entries.push_back(std::move(e));
  }
  return {};
}

// This request has its own layout: the credentials sit in Config and there is no OrderID.
// Organization and Contact are checked for their fields, but their contents are not stored in req.
std::expected<void, std::string> read_order_ov(const pugi::xml_node& request, Request& req) {
  Reader r{"orderOV/Request", {}};
  std::vector<pugi::xml_node> config;
  auto f = r.fields(request, {"Hostname", "ApproverEmail", "CSR"}, {"Config"}, &config);
  if (!r.error.empty()) return std::unexpected(r.error);
  if (config.size() != 1) return std::unexpected("orderOV/Request needs exactly one Config element");
  req.hostname = f["Hostname"];
  req.approver_email = f["ApproverEmail"];
  req.csr = f["CSR"];
  Reader rc{"orderOV/Request/Config", {}};
  std::vector<pugi::xml_node> parts;
  auto c = rc.fields(config[0], {"UserName", "Password", "Environment"}, {"Organization", "Contact"}, &parts);
  if (!rc.error.empty()) return std::unexpected(rc.error);
  req.user = c["UserName"];
  req.password = c["Password"];
  req.environment = c["Environment"];
  for (const char* part : {"Organization", "Contact"}) {
    auto node = child(config[0], part);
    if (!node) return std::unexpected(std::string("missing element ") + part + " in orderOV/Request/Config");
    Reader rp{std::string("orderOV/Request/Config/") + part, {}};
    rp.fields(node, std::string(part) == "Contact" ? kContact : kOrganization);
    if (!rp.error.empty()) return std::unexpected(rp.error);
  }
  // The loop has proved that each part occurs at least once, so a count of two means once each; a
  // second Organization would make it three.
  if (parts.size() != 2) return std::unexpected("Organization and Contact must appear once each in orderOV/Request/Config");
  return {};
}

}  // namespace

// Returns an empty string for a body that does not parse or has no operation element. An unknown
// operation is returned as it stands, since nothing is validated here.
std::string sniff_operation(const std::string& body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return {};
  return local_name(operation_node(doc));
}

// An operation missing here gives an empty string, which parse_request refuses as unknown, so a
// new operation must be added here first.
std::string service_of(const std::string& operation) {
  if (operation == "getByOrderID") return "ZepQuery";
  static const std::set<std::string> order_ops = {"orderSAN", "urlVerification", "issueOrder", "issueRenewal",
                                                  "orderOV"};
  return order_ops.contains(operation) ? "ZepOrder" : "";
}

std::expected<Request, std::string> parse_request(const std::string& service, const std::string& body) {
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer(body.data(), body.size());
  if (!parsed) return std::unexpected(std::string("request is not well-formed XML: ") + parsed.description() +
                                      " at offset " + std::to_string(parsed.offset));
  auto envelope = doc.document_element();
  if (std::strcmp(local_name(envelope), "Envelope") != 0)
    return std::unexpected(std::string("root element is ") + local_name(envelope) + ", not a SOAP Envelope");
  auto body_node = child(envelope, "Body");
  if (!body_node) return std::unexpected("SOAP Envelope has no Body");
  auto op_nodes = elements(body_node);
  if (op_nodes.size() != 1) return std::unexpected("SOAP Body must hold exactly one operation element");
  Request req;
  req.operation = local_name(op_nodes.front());
  const std::string owner = service_of(req.operation);
  if (owner.empty()) return std::unexpected("unknown operation " + req.operation);
  if (owner != service) return std::unexpected("operation " + req.operation + " belongs to /bb/ws/" + owner +
                                               ", not /bb/ws/" + service);
  auto requests = elements(op_nodes.front());
  if (requests.size() != 1 || std::strcmp(local_name(requests.front()), "Request") != 0)
    return std::unexpected(req.operation + " must hold exactly one Request element");
  const auto request = requests.front();
  if (req.operation == "orderOV") {
    if (auto ok = read_order_ov(request, req); !ok) return std::unexpected(ok.error());
    return req;
  }
  Reader r{req.operation + "/Request", {}};
  const bool has_entries = req.operation == "orderSAN" || req.operation == "urlVerification";
  std::vector<pugi::xml_node> entries;
  // With an empty list set, a SANEntry in an issueOrder request fails as an unexpected element
  // instead of being ignored.
  auto f = r.fields(request, {"UserName", "Password", "OrderID"},
                    has_entries ? std::set<std::string>{"SANEntry"} : std::set<std::string>{}, &entries);
  if (!r.error.empty()) return std::unexpected(r.error);
  req.user = f["UserName"];
  req.password = f["Password"];
  req.order_id = f["OrderID"];
  if (auto ok = read_san_entries(req.operation, entries, req); !ok) return std::unexpected(ok.error());
  return req;
}

// Expects an empty answer. The declaration must be appended first, because Service::normal changes
// its encoding through the document's first child. response is a handle into doc and is valid only
// while doc lives.
void begin(Answer& answer, const std::string& operation) {
  auto decl = answer.doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto env = answer.doc.append_child("soapenv:Envelope");
  env.append_attribute("xmlns:soapenv") = "http://schemas.xmlsoap.org/soap/envelope/";
  env.append_attribute("xmlns:zep") = "urn:corvane:zep:1";
  auto body = env.append_child("soapenv:Body");
  auto op = body.append_child(("zep:" + operation + "Response").c_str());
  answer.response = op.append_child("Response");
}

std::string header_name(const std::string& operation) {
  return operation == "getByOrderID" ? "QueryResponseHeader" : "OrderResponseHeader";
}

pugi::xml_node add_text(pugi::xml_node parent, const char* name, const std::string& text) {
  auto node = parent.append_child(name);
  node.text().set(text.c_str());
  return node;
}

// The error list alone decides the outcome: empty gives SuccessCode 0 and no Errors element,
// anything else gives -1 and the list. The header is appended, so it stands first only if added
// first.
pugi::xml_node add_header(pugi::xml_node parent, const std::string& name, const std::vector<Error>& errors) {
  auto header = parent.append_child(name.c_str());
  add_text(header, "SuccessCode", errors.empty() ? "0" : "-1");
  if (!errors.empty()) {
    auto list = header.append_child("Errors");
    for (const auto& e : errors) {
      auto error = list.append_child("Error");
      add_text(error, "ErrorCode", std::to_string(e.code));
      add_text(error, "ErrorField", e.field);
      add_text(error, "ErrorMessage", e.message);
    }
  }
  add_text(header, "Timestamp", now_rfc3339());
  return header;
}

std::string serialize(const pugi::xml_document& doc, bool latin1) {
  std::ostringstream out;
  // The flag writes an empty element as a start and an end tag instead of one self-closing tag.
  // The latin1 choice converts only the bytes; the caller must set the declaration's encoding to
  // match.
  doc.save(out, "  ", pugi::format_indent | pugi::format_no_empty_element_tags, latin1 ? pugi::encoding_latin1 : pugi::encoding_utf8);
  return out.str();
}

std::string fault(const std::string& faultcode, const std::string& faultstring) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  auto env = doc.append_child("soapenv:Envelope");
  env.append_attribute("xmlns:soapenv") = "http://schemas.xmlsoap.org/soap/envelope/";
  auto f = env.append_child("soapenv:Body").append_child("soapenv:Fault");
  // A code such as soapenv:Server is a qualified name, so it depends on the prefix declared on the
  // Envelope above.
  add_text(f, "faultcode", faultcode);
  add_text(f, "faultstring", faultstring);
  return serialize(doc);
}

}  // namespace ordersim::soap
