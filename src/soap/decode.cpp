#include "soap/decode.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/utf8.h"

namespace soap {

namespace {

using Clock = std::chrono::system_clock;

std::string_view localName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The character data directly inside an element, CDATA included; text of
// nested elements is not part of it.
std::string chardata(const pugi::xml_node& node) {
  std::string out;
  for (auto child : node.children())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  return out;
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int number(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Walks the answer and fills the model; the first bad value is kept in
// `error` and ends the decoding.
struct Decoder {
  std::string error;
  bool hasResponse = false;  // the operation's answer element held a Response
  std::string command;       // local name of the element that held it
  std::set<std::string, std::less<>> parts;  // the children of Response seen
  int certificates = 0;      // X509Cert elements seen
  int responses = 0;         // Response elements of the Body, whatever the command
  int details = 0;           // OrderDetail elements of the Response

  bool failed() const { return !error.empty(); }

  void fail(const pugi::xml_node& node, const std::string& what) {
    if (error.empty()) error = "element " + std::string(localName(node)) + ": " + what;
  }

  void text(const pugi::xml_node& n, std::string& out) { out = chardata(n); }

  void integer(const pugi::xml_node& n, int64_t& out) {
    auto v = ParseInteger(chardata(n));
    v ? void(out = *v) : fail(n, v.error());
  }

  void boolean(const pugi::xml_node& n, bool& out) {
    auto v = ParseBoolean(chardata(n));
    v ? void(out = *v) : fail(n, v.error());
  }

  void time(const pugi::xml_node& n, Time& out) {
    auto v = ParseTime(chardata(n));
    v ? void(out = *v) : fail(n, v.error());
  }

  // Calls `field(name, child)` for every child element, until a value fails.
  template <class F>
  void each(const pugi::xml_node& node, F&& field) {
    for (auto child : node.children()) {
      if (failed()) return;
      if (child.type() == pugi::node_element) field(localName(child), child);
    }
  }

  void decode(const pugi::xml_node& n, Error& e) {
    each(n, [&](std::string_view name, const pugi::xml_node& c) {
      if (name == "ErrorCode") integer(c, e.ErrorCode);
      else if (name == "ErrorField") text(c, e.ErrorField);
      else if (name == "ErrorMessage") text(c, e.ErrorMessage);
    });
  }

  void decode(const pugi::xml_node& n, ResponseHeader& h) {
    each(n, [&](std::string_view name, const pugi::xml_node& c) {
      if (name == "SuccessCode") integer(c, h.SuccessCode);
      else if (name == "Timestamp") time(c, h.Timestamp);
      else if (name == "ReturnCount") integer(c, h.ReturnCount);
      else if (name == "Errors")
        each(c, [&](std::string_view inner, const pugi::xml_node& e) {
          if (inner == "Error") decode(e, h.Errors.emplace_back());
        });
    });
  }

  void decode(const pugi::xml_node& n, OrderInfo& o) {
    int ids = 0;
    each(n, [&](std::string_view name, const pugi::xml_node& c) {
      // The order the answer is for: two would leave it to chance.
      if (name == "OrderID") ++ids > 1 ? fail(c, "more than one in the answer") : text(c, o.OrderID);
      else if (name == "ProductCode") text(c, o.ProductCode);
      else if (name == "OrderKind") text(c, o.OrderKind);
      else if (name == "BaseOption") text(c, o.BaseOption);
      else if (name == "Licenses") integer(c, o.Licenses);
      else if (name == "ValidityPeriodCustomizeOption") boolean(c, o.ValidityPeriodCustomizeOption);
      else if (name == "InsuranceOption") boolean(c, o.InsuranceOption);
      else if (name == "CVSupportOption") boolean(c, o.CVSupportOption);
      else if (name == "RenewalExtentionOption") boolean(c, o.RenewalExtentionOption);
      else if (name == "DomainName") text(c, o.DomainName);
      else if (name == "OrderDate") time(c, o.OrderDate);
      else if (name == "OrderCompleteDate") time(c, o.OrderCompleteDate);
      else if (name == "OrderDeactivatedDate") time(c, o.OrderDeactivatedDate);
      else if (name == "OrderStatus") integer(c, o.OrderStatus);
      else if (name == "Price") text(c, o.Price);
      else if (name == "Currency") text(c, o.Currency);
    });
  }

  void decode(const pugi::xml_node& n, VeltoOVSANDetail& d) {
    each(n, [&](std::string_view name, const pugi::xml_node& c) {
      if (name == "VeltoOVSAN") text(c, d.VeltoOVSAN);
      else if (name == "VeltoOVSANStatus") integer(c, d.VeltoOVSANStatus);
      else if (name == "OrderDate") time(c, d.OrderDate);
      else if (name == "ApprovalDate") time(c, d.ApprovalDate);
      else if (name == "IssueDate") time(c, d.IssueDate);
      else if (name == "OrderCompleteDate") time(c, d.OrderCompleteDate);
    });
  }

  void decode(const pugi::xml_node& n, VeltoOVSANInfo& v) {
    each(n, [&](std::string_view name, const pugi::xml_node& c) {
      if (name == "VeltoOVSANDetail") decode(c, v.VeltoOVSANDetail.emplace_back());
      else if (name == "MetaTag") text(c, v.MetaTag);
    });
  }

  void decode(const pugi::xml_node& n, CertificateInfo& ci) {
    each(n, [&](std::string_view name, const pugi::xml_node& c) {
      if (name == "CertificateStatus") integer(c, ci.CertificateStatus);
      else if (name == "StartDate") time(c, ci.StartDate);
      else if (name == "EndDate") time(c, ci.EndDate);
      else if (name == "SerialNumber") text(c, ci.SerialNumber);
    });
  }

  void decode(const pugi::xml_node& n, Fulfillment& f) {
    each(n, [&](std::string_view name, const pugi::xml_node& c) {
      if (name == "CACertificates")
        each(c, [&](std::string_view inner, const pugi::xml_node& cc) {
          if (inner != "CACertificate") return;
          auto& entry = f.CACertificates.CACertificate.emplace_back();
          each(cc, [&](std::string_view field, const pugi::xml_node& v) {
            if (field == "CACertType") text(v, entry.CACertType);
            else if (field == "CACert") text(v, entry.CACert);
          });
        });
      else if (name == "ServerCertificate")
        each(c, [&](std::string_view field, const pugi::xml_node& v) {
          if (field == "X509Cert") {
            // Two would leave the choice of the certificate to chance.
            if (++certificates > 1) return fail(v, "more than one in the answer");
            text(v, f.ServerCertificate.X509Cert);
          }
          else if (field == "PKCS7Cert") text(v, f.ServerCertificate.PKCS7Cert);
        });
    });
  }

  void decode(const pugi::xml_node& n, OrderDetail& d) {
    each(n, [&](std::string_view name, const pugi::xml_node& c) {
      if (name == "OrderInfo") decode(c, d.OrderInfo);
      else if (name == "VeltoOVSANInfo") decode(c, d.VeltoOVSANInfo);
      else if (name == "CertificateInfo") decode(c, d.CertificateInfo);
      else if (name == "Fulfillment") decode(c, d.Fulfillment);
    });
  }

  void decode(const pugi::xml_node& n, Response& r) {
    each(n, [&](std::string_view name, const pugi::xml_node& c) {
      parts.emplace(name);
      if (name == "QueryResponseHeader") decode(c, r.QueryResponseHeader);
      else if (name == "OrderResponseHeader") decode(c, r.OrderResponseHeader);
      else if (name == "OrderID") text(c, r.OrderID);
      else if (name == "OrderDetail") {
        // Two would be merged into one order that the service never sent.
        if (++details > 1) return fail(c, "more than one in the answer");
        decode(c, r.OrderDetail);
      }
      else if (name == "VeltoOVSANInfo") decode(c, r.VeltoOVSANInfo);
    });
  }

  void decode(const pugi::xml_node& n, Body& b) {
    each(n, [&](std::string_view name, const pugi::xml_node& c) {
      if (name == "Fault") {
        each(c, [&](std::string_view field, const pugi::xml_node& v) {
          if (field == "faultcode") text(v, b.Fault.Faultcode);
          else if (field == "faultstring") text(v, b.Fault.Faultstring);
        });
        return;
      }
      // The operation's answer element, whatever its name.
      each(c, [&](std::string_view field, const pugi::xml_node& v) {
        if (field != "Response") return;
        if (++responses > 1) return fail(v, "more than one in the answer");
        hasResponse = true;
        command = localName(c);
        decode(v, b.Command.Response);
      });
    });
  }
};

// The first reference in markup or text that XML does not define: a
// character reference to NUL, a named entity other than the five XML
// predefines (a document type, which could declare more, is refused), or an
// ampersand that starts no reference. CDATA sections, comments and
// processing instructions hold no references and are skipped.
struct BadReference {
  size_t offset = 0;
  std::string what;
  bool nul = false;  // a reference to NUL
};
std::optional<BadReference> badReference(std::string_view body) {
  static constexpr std::pair<std::string_view, std::string_view> kOpaque[] = {
      {"<![CDATA[", "]]>"}, {"<!--", "-->"}, {"<?", "?>"}};
  static constexpr std::string_view kPredefined[] = {"amp", "lt", "gt", "quot", "apos"};
  // Only markup ('<') can open an opaque section and only '&' a reference.
  // A plain loop: find_first_of with a set of two scans the set per byte.
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '<' && body[i] != '&') continue;
    if (body[i] == '<') {
      for (const auto& [open, close] : kOpaque) {
        if (!body.substr(i).starts_with(open)) continue;
        size_t end = body.find(close, i + open.size());
        if (end == std::string_view::npos) return std::nullopt;  // the parser reports it
        i = end + close.size() - 1;
        break;
      }
      continue;
    }
    // A reference runs to its semicolon without space or markup in between.
    const size_t end = body.find_first_of("; \t\r\n<>&\"'", i + 1);
    if (end == std::string_view::npos || body[end] != ';' || end == i + 1)
      return BadReference{i, "an ampersand that starts no reference"};
    const std::string_view name = body.substr(i + 1, end - i - 1);
    if (name.front() == '#') {
      const bool hex = name.size() > 1 && name[1] == 'x';
      const std::string_view number = name.substr(hex ? 2 : 1);
      const bool valid = !number.empty() && std::all_of(number.begin(), number.end(), [&](char c) {
        return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
      });
      if (!valid) return BadReference{i, "a malformed character reference"};
      if (number.find_first_not_of('0') == std::string_view::npos) return BadReference{i, "a character reference to NUL", true};
      continue;
    }
    if (std::find(std::begin(kPredefined), std::end(kPredefined), name) == std::end(kPredefined))
      return BadReference{i, "a reference to the undefined entity \"" + std::string(name.substr(0, 40)) + "\""};
  }
  return std::nullopt;
}

// Whether a prefix is bound where it is used: "xml" always, any other by an
// xmlns:prefix attribute of the element or an ancestor; the error names the
// first element or attribute whose prefix is not. The walk keeps the
// declarations in scope on a stack of its own, so that a deeply nested
// answer costs no recursion.
std::optional<std::string> unboundPrefix(const pugi::xml_node& root) {
  std::vector<std::string_view> bound;  // the prefixes declared in scope
  std::vector<size_t> scopes;           // bound.size() at each open element
  const auto isBound = [&](std::string_view qualified) {
    const auto colon = qualified.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view prefix = qualified.substr(0, colon);
    return prefix == "xml" || std::find(bound.begin(), bound.end(), prefix) != bound.end();
  };
  const auto nextElement = [](pugi::xml_node n) {
    while (n && n.type() != pugi::node_element) n = n.next_sibling();
    return n;
  };
  pugi::xml_node node = root;
  while (node) {
    scopes.push_back(bound.size());
    for (auto attribute : node.attributes()) {
      const std::string_view name = attribute.name();
      if (name.starts_with("xmlns:")) bound.push_back(name.substr(6));
    }
    if (!isBound(node.name())) return "element " + std::string(node.name());
    for (auto attribute : node.attributes()) {
      const std::string_view name = attribute.name();
      if (!name.starts_with("xmlns:") && !isBound(name)) return "attribute " + std::string(name);
    }
    if (auto child = nextElement(node.first_child())) {
      node = child;
      continue;
    }
    // Leave the element, and its ancestors that have no further child.
    while (node) {
      bound.resize(scopes.back());
      scopes.pop_back();
      if (node == root) return std::nullopt;
      if (auto sibling = nextElement(node.next_sibling())) {
        node = sibling;
        break;
      }
      node = node.parent();
    }
  }
  return std::nullopt;
}

// What stands beside the root element at the top of the document: only the
// declaration, a document type (refused on its own) and white space may.
std::optional<std::string> outsideRoot(const pugi::xml_document& doc) {
  int elements = 0;
  for (const auto& node : doc.children()) {
    if (node.type() == pugi::node_element && ++elements > 1)
      return "a second root element " + std::string(localName(node));
    if (node.type() == pugi::node_pcdata && !platform::TrimSpace(node.value()).empty())
      return std::string("text outside the root element");
    if (node.type() == pugi::node_cdata) return std::string("a CDATA section outside the root element");
  }
  return std::nullopt;
}

// The children of Response that an answer to `operation` carries: its kind
// of header and what the operation returns.
std::vector<std::string_view> requiredParts(std::string_view operation) {
  if (operation == "getByOrderID") return {"QueryResponseHeader", "OrderDetail"};
  if (operation == "orderSAN") return {"OrderResponseHeader", "VeltoOVSANInfo"};
  if (operation == "orderOV") return {"OrderResponseHeader", "OrderID"};
  if (operation == "urlVerification" || operation == "issueOrder" || operation == "issueRenewal")
    return {"OrderResponseHeader"};
  return {};
}

// An answer that reports errors or a fault need not carry the parts.
bool reportsFailure(const SoapXml& answer) {
  const Response& r = answer.Body.Command.Response;
  return !answer.Body.Fault.Faultstring.empty() || !r.QueryResponseHeader.Errors.empty() ||
         !r.OrderResponseHeader.Errors.empty();
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::expected<int64_t, std::string> ParseInteger(std::string_view text) {
  const bool sign = !text.empty() && (text.front() == '+' || text.front() == '-');
  if (!digits(text.substr(sign ? 1 : 0))) return std::unexpected("invalid integer \"" + std::string(text) + "\"");
  // from_chars knows the minus sign but not the plus sign.
  const std::string_view s = text.front() == '+' ? text.substr(1) : text;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size())
    return std::unexpected("integer out of range \"" + std::string(text) + "\"");
  return v;
}

std::expected<bool, std::string> ParseBoolean(std::string_view text) {
  const std::string_view s = platform::TrimSpace(text);
  for (auto word : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == word) return true;
  for (auto word : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == word) return false;
  return std::unexpected("invalid boolean \"" + std::string(text) + "\"");
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
std::expected<Time, std::string> ParseTime(std::string_view text) {
  const auto bad = [&] { return std::unexpected("invalid RFC 3339 time \"" + std::string(text) + "\""); };
  const std::string_view s = text;
  if (s.size() < 20 || !digits(s.substr(0, 4)) || s[4] != '-' || !digits(s.substr(5, 2)) || s[7] != '-' ||
      !digits(s.substr(8, 2)) || s[10] != 'T' || !digits(s.substr(11, 2)) || s[13] != ':' ||
      !digits(s.substr(14, 2)) || s[16] != ':' || !digits(s.substr(17, 2)))
    return bad();
  using namespace std::chrono;
  const year_month_day date{year{number(s.substr(0, 4))}, month{unsigned(number(s.substr(5, 2)))},
                            day{unsigned(number(s.substr(8, 2)))}};
  const int hh = number(s.substr(11, 2)), mm = number(s.substr(14, 2)), ss = number(s.substr(17, 2));
  if (!date.ok() || hh > 23 || mm > 59 || ss > 59) return bad();

  size_t pos = 19;
  nanoseconds fraction{0};
  if (s[pos] == '.') {
    size_t end = pos + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end == pos + 1) return bad();
    std::string nanos(s.substr(pos + 1, std::min<size_t>(end - pos - 1, 9)));
    nanos.resize(9, '0');
    fraction = nanoseconds{std::stoll(nanos)};
    pos = end;
  }
  minutes offset{0};
  const std::string_view zone = s.substr(pos);
  if (zone == "Z") {
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone.substr(1, 2)) &&
             zone[3] == ':' && digits(zone.substr(4, 2))) {
    const int zh = number(zone.substr(1, 2)), zm = number(zone.substr(4, 2));
    if (zh > 23 || zm > 59) return bad();
    offset = minutes{(zh * 60 + zm) * (zone[0] == '-' ? -1 : 1)};
  } else {
    return bad();
  }
  const sys_seconds utc = sys_days{date} + hours{hh} + minutes{mm} + seconds{ss} - offset;
  // The zero time (the first instant of year 1) stands for "none": such a
  // stamp is unset, like an absent one.
  if (utc == sys_days{year{1} / January / 1} && fraction == nanoseconds{0}) return std::nullopt;
  // Whole seconds cannot overflow for any four-digit year; the clock's
  // nanoseconds reach only from 1677 to 2262, so times beyond that stand at
  // the clock's ends instead of wrapping round.
  constexpr auto first = floor<seconds>(Clock::time_point::min()) + seconds{1};
  constexpr auto last = floor<seconds>(Clock::time_point::max());
  if (utc < first) return Time(Clock::time_point::min());
  if (utc >= last) return Time(Clock::time_point::max());
  return time_point_cast<Clock::duration>(utc) + duration_cast<Clock::duration>(fraction);
}

std::expected<SoapXml, std::string> Decode(std::string body, std::string_view operation) {
  // A NUL would silently cut the text that holds it.
  if (body.find('\0') != std::string::npos) return std::unexpected(std::string("answer holds a NUL byte"));
  // A reference to NUL would cut the text that holds it.
  const auto reference = badReference(body);
  if (reference && reference->nul)
    return std::unexpected("character reference to NUL at offset " + std::to_string(reference->offset));
  // Judged before the parser rewrites the text in its place; said after
  // what the parser finds.
  const bool utf8 = platform::ValidUtf8(body);
  pugi::xml_document doc;
  // The document type is kept so that it can be refused below; its entities
  // are never expanded nor fetched. Read as a fragment, the document keeps
  // what stands beside its root element, which is refused below. Parsed in
  // the answer's own bytes: an order of some hundred websites answers with
  // some hundred KiB, which a copy would hold twice.
  const unsigned options = pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype |
                           pugi::parse_ws_pcdata | pugi::parse_fragment;
  // The string's terminating NUL belongs to the buffer: parsed in place as
  // a fragment, a buffer's last character would otherwise give way to the
  // parser's own terminator, and one character of text after the root
  // element would go unseen.
  const auto result = doc.load_buffer_inplace(body.data(), body.size() + 1, options, pugi::encoding_utf8);
  if (!result)
    return std::unexpected(std::string(result.description()) + " at offset " + std::to_string(result.offset));
  if (auto decl = doc.child("xml")) {
    const std::string_view encoding = decl.attribute("encoding").value();
    if (!encoding.empty() && !equalsIgnoreCase(encoding, "UTF-8"))
      return std::unexpected("unsupported character set \"" + std::string(encoding) + "\" (only UTF-8)");
  }
  // Answers must be well-formed UTF-8, as their declaration says.
  if (!utf8) return std::unexpected(std::string("answer is not valid UTF-8"));
  const auto root = doc.document_element();
  if (!root) return std::unexpected(std::string("no root element"));

  SoapXml out;
  Decoder decoder;
  bool hasBody = false;
  decoder.each(root, [&](std::string_view name, const pugi::xml_node& c) {
    if (name != "Body") return;
    hasBody = true;
    decoder.decode(c, out.Body);
  });
  if (decoder.failed()) return std::unexpected(decoder.error);
  // A well-formed page that is no SOAP answer at all (a proxy's or server's
  // error page) must not pass for an empty, successful answer.
  if (!hasBody) return std::unexpected("no Body element in the answer (root element " + std::string(localName(root)) + ")");
  // A SOAP message has no document type declaration. One that declares
  // entities would leave their references in the texts unexpanded: refuse it
  // rather than take such texts for the order's.
  for (const auto& node : doc.children())
    if (node.type() == pugi::node_doctype)
      return std::unexpected(std::string("the answer has a document type declaration, which SOAP does not allow"));
  // The parser would keep such a reference as it stands, in a name say.
  if (reference) return std::unexpected(reference->what + " at offset " + std::to_string(reference->offset));
  // An answer is one element: what follows it is no part of the answer and
  // would otherwise be dropped unseen.
  if (auto outside = outsideRoot(doc)) return std::unexpected("the answer holds " + *outside);
  // A prefix that no declaration binds makes the document no namespace-
  // well-formed XML: its element could be anything.
  if (auto unbound = unboundPrefix(root))
    return std::unexpected("the namespace prefix of the " + *unbound + " is not declared");
  // A Body that holds neither a fault nor the operation's Response (a bare
  // <getByOrderIDResponse/>) is no answer either: read as an empty order, it
  // would wipe the deletion delay and request every name again.
  if (!decoder.hasResponse && out.Body.Fault.Faultstring.empty())
    return std::unexpected(std::string("no Response element and no fault in the answer's Body"));
  if (operation.empty() || reportsFailure(out)) return out;
  // Another operation's answer, or one without the parts its operation
  // carries, is no answer to this request: read as one, a query without its
  // order detail would be an order without names.
  const std::string expected = std::string(operation) + "Response";
  if (decoder.command != expected)
    return std::unexpected("the answer is " + decoder.command + ", not " + expected);
  for (std::string_view part : requiredParts(operation))
    if (!decoder.parts.contains(part))
      return std::unexpected("no " + std::string(part) + " element in the " + expected);
  return out;
}

std::expected<void, std::string> CheckOrderId(const SoapXml& answer, std::string_view operation,
                                             std::string_view asked) {
  // Errors and faults are reported as such, whatever order they name.
  if (reportsFailure(answer)) return {};
  const Response& r = answer.Body.Command.Response;
  if (operation == "getByOrderID") {
    const std::string& named = r.OrderDetail.OrderInfo.OrderID;
    if (named.empty()) return std::unexpected("the answer names no order, " + std::string(asked) + " was asked");
    if (named != asked)
      return std::unexpected("the answer is for order " + platform::Quote(named) + ", not " + std::string(asked));
    return {};
  }
  // The new order's id is the answer's to give.
  if (operation == "orderOV" || r.OrderID.empty() || r.OrderID == asked) return {};
  return std::unexpected("the answer is for order " + platform::Quote(r.OrderID) + ", not " + std::string(asked));
}

}  // namespace soap
