/*
 * Answers the simulator's HTTP requests: SOAP calls are run against the shared store, and two
 * download paths return files held in it. A SOAP call goes from its route to exchange, which logs
 * it, takes at most one scripted injection for its operation, and then either returns a canned
 * answer or calls normal. An injection that does not replace the answer acts on the real one: its
 * timing, its document, its bytes or its transfer. store_.mu guards the store and is released
 * while a call sleeps or verifies hosts.
 */
#include "service.h"

#include "dns.h"
#include "orders.h"
#include "soap.h"
#include "util.h"
#include "verify.h"

#include <arpa/inet.h>

#include <chrono>
#include <map>
#include <iostream>

namespace ordersim {
namespace {

const std::string kJsonPath = "/downloads/veltoria/sni/reruzavazad-linux-amd64.json";
const std::string kArchivePath = "/downloads/veltoria/sni/reruzavazad-linux-amd64.tar.gz";

// Kinds that replace the answer; the request then changes nothing.
bool replaces_answer(const std::string& kind) {
  // These kinds must match the branches of scripted_answer, whose last return takes whatever no
  // branch caught: a kind listed here without a branch there would go out as raw.
  return kind == "header-error" || kind == "query-header-error" || kind == "fault" || kind == "malformed" ||
         kind == "http500" || kind == "raw";
}

Reply fault_reply(const std::string& code, const std::string& text) {
  return {500, soap::fault(code, text), "text/xml; charset=utf-8"};
}

std::vector<soap::Error> scripted_errors(const nlohmann::json& extra) {
  std::vector<soap::Error> errors;
  if (extra.contains("errors") && extra["errors"].is_array()) {
    for (const auto& e : extra["errors"]) {
      // An entry counts only as a triple of code, field and message; others are dropped. A code
      // that is no number becomes 0, and a field or message that is no string is written as its
      // JSON text, so a field of 42 becomes "42".
      if (!e.is_array() || e.size() != 3) continue;
      soap::Error err;
      err.code = e[0].is_number() ? e[0].get<long long>() : 0;
      err.field = e[1].is_string() ? e[1].get<std::string>() : e[1].dump();
      err.message = e[2].is_string() ? e[2].get<std::string>() : e[2].dump();
      errors.push_back(err);
    }
  }
  // With this fallback the list is never empty, so add_header writes SuccessCode -1 and an Errors
  // list even when the script gives none.
  if (errors.empty()) errors.push_back({-4099, "OrderID", "Scripted error"});
  return errors;
}

// The answers that stand in for the service's own.
Reply scripted_answer(const std::string& operation, const Injection& inj) {
  const auto& x = inj.extra;
  if (inj.kind == "header-error" || inj.kind == "query-header-error") {
    soap::Answer a;
    soap::begin(a, operation);
    soap::add_header(a.response, inj.kind == "header-error" ? "OrderResponseHeader" : "QueryResponseHeader",
                     scripted_errors(x));
    return {200, soap::serialize(a.doc)};
  }
  if (inj.kind == "fault")
    return fault_reply(x.value("faultcode", "soapenv:Server"), x.value("faultstring", "Scripted fault"));
  if (inj.kind == "malformed")
    return {200, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><" +
                     operation + "Response><Response><OrderResponseHeader><SuccessCode>0</Success"};
  if (inj.kind == "http500") return {500, error_page(500), "text/html; charset=utf-8"};
  // raw
  return {x.value("status", 200), x.value("body", std::string()), x.value("content_type", std::string("text/xml; charset=utf-8"))};
}

// Searches depth-first below root and returns the first match, or a null node. The prefix is cut
// from the document's names only, so local must come without one.
pugi::xml_node find_element(pugi::xml_node root, const std::string& local) {
  return root.find_node([&](pugi::xml_node n) {
    const std::string name = n.name();
    const auto colon = name.rfind(':');
    return (colon == std::string::npos ? name : name.substr(colon + 1)) == local;
  });
}

// Alters a normal answer as a scripted modifier asks (kinds without a DOM
// change, such as slow or latin1, are handled by the caller).
void modify(soap::Answer& a, const std::string& operation, const Injection& inj) {
  const auto& x = inj.extra;
  if (inj.kind == "errors-no-timestamp") {
    auto header = find_element(a.doc, soap::header_name(operation));
    if (!header) header = a.response.prepend_child(soap::header_name(operation).c_str());
    // The old Errors must go first, or the scripted list would stand beside it as a second one.
    // SuccessCode keeps the value the normal answer gave it.
    header.remove_child("Timestamp");
    header.remove_child("Errors");
    auto list = header.insert_child_after("Errors", header.child("SuccessCode"));
    for (const auto& e : scripted_errors(x)) {
      auto err = list.append_child("Error");
      soap::add_text(err, "ErrorCode", std::to_string(e.code));
      soap::add_text(err, "ErrorField", e.field);
      soap::add_text(err, "ErrorMessage", e.message);
    }
  } else if (inj.kind == "empty-number") {
    if (auto n = find_element(a.doc, x.value("element", std::string("SuccessCode")))) n.text().set("");
  } else if (inj.kind == "empty-date") {
    const std::string element = x.value("element", std::string("OrderDeactivatedDate"));
    auto parent = find_element(a.doc, "OrderInfo");
    if (!parent) parent = a.response;
    auto n = parent.child(element.c_str());
    if (!n) n = parent.append_child(element.c_str());
    n.text().set("");
  }
}

// The result is longer than bytes in either case. The delimiters add 10 characters and the fill is
// 16 more than the gap: a body of 100 padded to 1000 gets 916 x and ends at 1026. XML allows a
// comment after the root element, so the answer stays well-formed.
std::string pad_to(std::string body, std::size_t bytes) {
  if (body.size() > bytes) return body;
  const std::size_t fill = bytes - body.size() + 16;
  return body + "<!-- " + std::string(fill, 'x') + " -->\n";
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string error_page(int status) {
  static const std::map<int, std::string> reasons = {
      {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {410, "Gone"}, {500, "Internal Server Error"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}};
  auto it = reasons.find(status);
  const std::string title = std::to_string(status) + (it == reasons.end() ? "" : " " + it->second);
  return "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head><body><h1>" + title +
         "</h1><p>The server could not answer this request.</p></body></html>\n";
}

namespace {

// Announces the whole body, sends its first part and gives up, which closes
// the connection half-way through the answer.
void send_cut(httplib::Response& res, Reply r, std::size_t cut_at) {
  // Size and type are copied first because r is moved away in the same call that needs them.
  const std::size_t size = r.body.size();
  const std::string type = r.content_type;
  res.set_content_provider(size, type.c_str(),
                           [r = std::move(r), cut_at](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             // With a cut at 500, a body of 1000 is announced as 1000 bytes and
                             // 500 are sent. Returning false makes httplib drop the connection
                             // instead of asking for the rest. A cut beyond the body is limited to
                             // its size.
                             const std::size_t end = std::min(cut_at, r.body.size());
                             if (offset < end) sink.write(r.body.data() + offset, end - offset);
                             return false;
                           });
}

}  // namespace

void Service::routes(httplib::Server& server) {
  for (const char* service : {"ZepOrder", "ZepQuery"}) {
    server.Post(std::string("/bb/ws/") + service, [this, service](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      std::optional<std::size_t> cut_at;
      try {
        r = exchange(service, req.get_header_value("Content-Type"), req.body, &cut_at);
      } catch (const std::exception& e) {  // e.g. a scripted answer with values of the wrong type
        // exchange sets cut_at as its last step, so after an exception it is still empty and this
        // fault goes out whole.
        r = fault_reply("soapenv:Server", std::string("Simulator error: ") + e.what());
      }
      res.status = r.status;
      if (cut_at)
        send_cut(res, std::move(r), *cut_at);
      else
        res.set_content(r.body, r.content_type.c_str());
    });
  }
  server.Get(kJsonPath, [this](const httplib::Request&, httplib::Response& res) {
    const Reply r = download(false);
    res.status = r.status;
    res.set_content(r.body, r.content_type.c_str());
  });
  server.Get(kArchivePath, [this](const httplib::Request&, httplib::Response& res) {
    const Reply r = download(true);
    res.status = r.status;
    res.set_content(r.body, r.content_type.c_str());
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // httplib also runs this handler for statuses of 400 and up that a route set itself; the test
    // keeps a body already written, such as a SOAP fault.
    if (res.body.empty()) res.set_content(error_page(res.status), "text/html; charset=utf-8");
  });
}

void Service::stop() {
  std::lock_guard lock(stop_mu_);
  // The flag changes under the lock so that a waiter cannot test it, miss the notification and
  // sleep on. Nothing resets it, so later pauses return at once.
  stopping_ = true;
  stop_cv_.notify_all();
}

bool Service::pause(double seconds) {
  std::unique_lock lock(stop_mu_);
  // wait_for returns the predicate's value, so the result is true only if the full time passed
  // without a stop.
  return !stop_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

Reply Service::exchange(const std::string& service, const std::string& content_type, const std::string& body,
                        std::optional<std::size_t>* cut_at) {
  const std::string operation = soap::sniff_operation(body);
  std::optional<Injection> inj;
  {
    std::lock_guard lock(store_.mu);
    store_.received.push_back({"/bb/ws/" + service, operation, body});
    auto it = store_.injections.find(operation);
    // The first request for an operation uses up its injection, even if that request later proves
    // invalid; the rest stay queued in order. A body without a readable operation takes none.
    if (!operation.empty() && it != store_.injections.end() && !it->second.empty()) {
      inj = it->second.front();
      it->second.pop_front();
    }
  }
  std::cerr << "ordersim: " << service << " " << (operation.empty() ? "(unparsable)" : operation)
            << (inj ? " [scripted: " + inj->kind + "]" : "") << "\n";
  if (inj && replaces_answer(inj->kind)) return scripted_answer(operation, *inj);
  // The store lock is already released, so other calls go on during the wait. Afterwards the
  // request runs normally.
  if (inj && inj->kind == "slow" && !pause(inj->extra.value("seconds", 5.0))) return {503, error_page(503), "text/html"};
  if (content_type.rfind("text/xml", 0) != 0)
    return fault_reply("soapenv:Client", "Content-Type must be text/xml, not '" + content_type + "'");
  Reply reply = normal(service, body, inj ? &*inj : nullptr);
  // Both kinds work on the finished bytes, so they also apply to a fault from normal. The defaults
  // are 20 << 20, or 20971520 bytes, and half the body: 1001 bytes are cut at 500.
  if (inj && inj->kind == "oversized")
    reply.body = pad_to(std::move(reply.body), inj->extra.value("bytes", std::size_t{20} << 20));
  if (inj && inj->kind == "cut" && cut_at) *cut_at = inj->extra.value("at", reply.body.size() / 2);
  return reply;
}

Reply Service::normal(const std::string& service, const std::string& body, const Injection* modifier) {
  auto req = soap::parse_request(service, body);
  if (!req) return fault_reply("soapenv:Server", "Invalid request: " + req.error());
  soap::Answer answer;
  soap::begin(answer, req->operation);
  {
    std::unique_lock lock(store_.mu);
    if (req->user != store_.state.user || req->password != store_.state.password)
      return fault_reply("soapenv:Server", "Invalid credentials");
    if (req->operation == "urlVerification") {
      // Verification has three steps: plan under the lock, check without it, record under it
      // again. The resolver below locks store_.mu itself, so it could not run while this call held
      // the lock. The ports are copied because the state must not be read once the lock is gone.
      const auto plan = orders::plan_verification(store_.state, *req);
      const int http_port = store_.state.verify_http_port, https_port = store_.state.verify_https_port;
      lock.unlock();
      auto checked = plan;
      for (auto& item : checked.items) {
        if (!item.error.empty()) continue;
        item.error = verify::check({item.name, item.protocol, http_port, https_port}, plan.meta_tag,
                                   [this](const std::string& host) {
                                     if (is_ip_literal(host)) return std::vector<std::string>{host};
                                     std::lock_guard l(store_.mu);
                                     return dns::resolve(store_.state, host);
                                   });
      }
      lock.lock();
      orders::finish_verification(store_.state, *req, checked, answer);
    } else {
      orders::handle(store_.state, ca_, *req, answer);
    }
    if (modifier && (modifier->kind == "previous-certificate" || modifier->kind == "other-key"))
      orders::show_other_certificate(store_.state, ca_, req->order_id, modifier->kind, answer);
    // A query changes nothing: the state file (some hundred KB with a large
    // order, serialised anew each time) is written only by what changes it.
    if (req->operation != "getByOrderID") store_.save();
  }
  const bool latin1 = modifier && modifier->kind == "latin1";
  if (modifier) modify(answer, req->operation, *modifier);
  // The declaration is the first child because begin appends it first. It must name the encoding
  // serialize writes, or readers would decode the bytes wrongly.
  if (latin1) answer.doc.first_child().attribute("encoding").set_value("ISO-8859-1");
  return {200, soap::serialize(answer.doc, latin1)};
}

Reply Service::download(bool archive) {
  Download d;
  {
    std::lock_guard lock(store_.mu);
    // The entry is copied so that decoding can happen after the lock is released.
    d = archive ? store_.state.archive : store_.state.json;
  }
  if (d.status == 0) return {404, error_page(404), "text/html; charset=utf-8"};
  if (d.status != 200) return {d.status, error_page(d.status), "text/html; charset=utf-8"};
  const std::string type = !d.content_type.empty() ? d.content_type : archive ? "application/gzip" : "application/json";
  return {200, base64_decode(d.body_b64).value_or(""), type};
}

}  // namespace ordersim
