/*
 * Lets a test driver set up and inspect the simulator over HTTP with JSON bodies. routes()
 * registers the endpoints, and each handler goes through wrap(), which parses the body, holds the
 * store's mutex during the handler and saves afterwards. The helpers therefore work on the state
 * without locking, and report bad input by throwing BadRequest or letting a JSON exception pass.
 * Orders, DNS data and downloads live in the state, while queued injections and received requests
 * sit directly in the store.
 */
#include "manage.h"

#include "orders.h"
#include "util.h"

#include <arpa/inet.h>

#include <functional>
#include <set>

namespace ordersim::manage {
namespace {

using nlohmann::json;

// Not derived from std::exception, so it needs its own catch clause, which wrap() has.
struct BadRequest {
  std::string message;
};

// inject() refuses a kind that is not listed here, so a new kind has to be added to this set
// before it can be queued.
const std::set<std::string> kKinds = {"header-error", "query-header-error", "errors-no-timestamp", "fault",
                                      "malformed", "empty-number", "empty-date", "http500", "slow",
                                      "latin1", "oversized", "raw", "cut", "previous-certificate",
                                      "other-key"};

using JsonHandler = std::function<json(const json& body, const httplib::Request& req)>;

// Parses the body, runs the handler under the store's mutex, saves, and turns
// every failure into a 4xx answer with {"error": ...}.
httplib::Server::Handler wrap(Store& store, JsonHandler fn) {
  // The handler is copied into the closure, but the store is held by reference and must outlive
  // the server.
  return [&store, fn](const httplib::Request& req, httplib::Response& res) {
    json reply;
    try {
      // An empty body counts as {}, so a handler with required fields fails on the missing key and
      // answers 400. Parsing comes before the lock, so malformed JSON never takes the mutex.
      const json body = req.body.empty() ? json::object() : json::parse(req.body);
      std::lock_guard lock(store.mu);
      reply = fn(body, req);
      // Reached only when the handler returns normally; a throw skips the save. Read-only requests
      // save as well.
      store.save();
    } catch (const BadRequest& e) {
      // The status depends on the message text: the wording thrown by order_at() gives 404, and
      // rewording it would turn that into 400.
      res.status = e.message.find("not found") != std::string::npos ? 404 : 400;
      reply = {{"error", e.message}};
    } catch (const json::exception& e) {
      res.status = 400;
      reply = {{"error", e.what()}};
    }
    // Request bodies may hold any bytes; invalid UTF-8 is replaced, not fatal.
    res.set_content(reply.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
  };
}

json order_json(const Order& order, const pki::Authority& ca) {
  json j = order;
  j["chain"] = pki::chain_pems(ca);
  return j;
}

// The reference points into the store's map, so use it only while wrap() holds the mutex.
Order& order_at(State& state, const std::string& id) {
  auto it = state.orders.find(id);
  if (it == state.orders.end()) throw BadRequest{"order " + id + " not found"};
  return it->second;
}

// Throws at the first bad address. Checking on entry matters because the DNS answer leaves out an
// address that does not parse without reporting it.
void check_addresses(const std::vector<std::string>& addrs, int family) {
  unsigned char buf[16];
  for (const auto& a : addrs)
    if (inet_pton(family, a.c_str(), buf) != 1) throw BadRequest{"not an address: " + a};
}

json create_order(State& state, const pki::Authority& ca, const json& b) {
  orders::NewOrder wanted;
  wanted.id = b.at("order_id").get<std::string>();
  wanted.domain = b.at("domain").get<std::string>();
  // Names come as pairs of name and status, such as [["a.example", 3]]; a missing list means no
  // extra names are passed on.
  for (const auto& n : b.value("names", json::array())) wanted.names.emplace_back(n.at(0).get<std::string>(), n.at(1).get<int>());
  // The contains() test must come first, since operator[] on a const json needs the key to exist.
  // A null is treated like a missing field, here and for the metatag.
  if (b.contains("cert_days") && !b["cert_days"].is_null()) wanted.cert_days = b["cert_days"].get<double>();
  if (b.contains("metatag") && !b["metatag"].is_null()) wanted.meta_tag = b["metatag"].get<std::string>();
  wanted.awaiting_validation = b.value("awaiting_validation", false);
  if (auto ok = orders::create(state, ca, wanted); !ok) throw BadRequest{ok.error()};
  return order_json(state.orders.at(wanted.id), ca);
}

// Adds the name with the current time if the order lacks it; otherwise changes just the status of
// the first matching entry and leaves its other fields alone.
json set_status(State& state, const std::string& id, const json& b) {
  Order& order = order_at(state, id);
  const auto name = b.at("name").get<std::string>();
  const int status = b.at("status").get<int>();
  auto it = std::find_if(order.names.begin(), order.names.end(), [&](auto& n) { return n.name == name; });
  if (it == order.names.end()) {
    order.names.push_back(OrderName::make(name, status, now_rfc3339()));
  } else {
    it->status = status;
  }
  return {{"ok", true}};
}

json inject(Store& store, const json& b) {
  Injection inj;
  const auto operation = b.at("operation").get<std::string>();
  inj.kind = b.at("kind").get<std::string>();
  if (!kKinds.contains(inj.kind)) throw BadRequest{"unknown kind " + inj.kind};
  const int count = b.value("count", 1);
  // The whole request body is kept, so fields that belong to one kind travel with the injection
  // without being checked here.
  inj.extra = b;
  // A count of 3 queues three equal copies behind those already waiting for the operation; zero or
  // less queues nothing and still answers ok.
  for (int i = 0; i < count; ++i) store.injections[operation].push_back(inj);
  return {{"ok", true}};
}

// The body is held as base64 whichever way it arrives, so binary content fits in JSON. A "base64"
// field wins over "body" and is decoded only to check it, then stored as given; a plain "hi" is
// stored as "aGk=". A null gives a default Download.
Download download_from(const json& j) {
  Download d;
  if (j.is_null()) return d;
  d.status = j.value("status", 200);
  d.content_type = j.value("content_type", "");
  if (j.contains("base64")) {
    const auto text = j["base64"].get<std::string>();
    if (!base64_decode(text)) throw BadRequest{"base64 body does not decode"};
    d.body_b64 = text;
  } else {
    d.body_b64 = base64_encode(j.value("body", ""));
  }
  return d;
}

}  // namespace

// The handlers hold references to the store and the CA, so both must outlive the server.
void routes(httplib::Server& server, Store& store, const pki::Authority& ca) {
  State& state = store.state;
  server.Post("/credentials", wrap(store, [&](const json& b, auto&) {
    state.user = b.at("user").get<std::string>();
    state.password = b.at("password").get<std::string>();
    return json{{"ok", true}};
  }));
  server.Post("/orders", wrap(store, [&](const json& b, auto&) { return create_order(state, ca, b); }));
  server.Get("/orders", wrap(store, [&](const json&, auto&) {
    json ids = json::array();
    for (const auto& [id, _] : state.orders) ids.push_back(id);
    return ids;
  }));
  server.Get(R"(/orders/([^/]+))", wrap(store, [&](const json&, const httplib::Request& r) {
    return order_json(order_at(state, r.matches[1]), ca);
  }));
  server.Post(R"(/orders/([^/]+)/status)", wrap(store, [&](const json& b, const httplib::Request& r) {
    return set_status(state, r.matches[1], b);
  }));
  server.Post(R"(/orders/([^/]+)/certificate)", wrap(store, [&](const json& b, const httplib::Request& r) {
    if (auto ok = orders::renew_for(state, ca, r.matches[1], b.at("days").get<double>()); !ok) throw BadRequest{ok.error()};
    return order_json(order_at(state, r.matches[1]), ca);
  }));
  server.Post(R"(/orders/([^/]+)/validation)", wrap(store, [&](const json& b, const httplib::Request& r) {
    Order& order = order_at(state, r.matches[1]);
    // Setting this to true touches no name; only the change to false moves names on.
    order.awaiting_validation = b.at("awaiting").get<bool>();
    // A validated order lets its names waiting for initiation go on to verification.
    if (!order.awaiting_validation)
      for (auto& n : order.names)
        if (n.status == kAwaitingInitiation) n.status = kAwaitingVerification;
    return json{{"ok", true}};
  }));
  server.Post("/inject", wrap(store, [&](const json& b, auto&) { return inject(store, b); }));
  server.Delete("/inject", wrap(store, [&](const json&, auto&) {
    store.injections.clear();
    return json{{"ok", true}};
  }));
  server.Get("/requests", wrap(store, [&](const json&, auto&) {
    json list = json::array();
    // Reading leaves the list in place; it is emptied by the DELETE on the same path.
    for (const auto& r : store.received)
      list.push_back({{"path", r.path}, {"operation", r.operation}, {"body", r.body}});
    return list;
  }));
  server.Delete("/requests", wrap(store, [&](const json&, auto&) {
    store.received.clear();
    return json{{"ok", true}};
  }));
  server.Post("/settings/verify-ports", wrap(store, [&](const json& b, auto&) {
    // A missing or null port keeps its present value, so an empty body simply reads both settings.
    if (b.contains("http") && !b["http"].is_null()) state.verify_http_port = b["http"].get<int>();
    if (b.contains("https") && !b["https"].is_null()) state.verify_https_port = b["https"].get<int>();
    return json{{"http", state.verify_http_port}, {"https", state.verify_https_port}};
  }));
  server.Post("/dns/records", wrap(store, [&](const json& b, auto&) {
    DnsRecord rec;
    rec.a = b.value("a", std::vector<std::string>{});
    rec.aaaa = b.value("aaaa", std::vector<std::string>{});
    rec.servfail = b.value("servfail", false);
    check_addresses(rec.a, AF_INET);
    check_addresses(rec.aaaa, AF_INET6);
    // The key goes through dns_key(), as in the DNS lookup, so both sides form it the same way.
    const auto key = dns_key(b.at("name").get<std::string>());
    // A post replaces the whole record: sending only "aaaa" drops earlier "a" addresses. A name
    // sent with no addresses and no servfail is removed, and then resolves as unknown unless the
    // PTR or TLD table holds it.
    if (rec.a.empty() && rec.aaaa.empty() && !rec.servfail)
      state.dns.erase(key);
    else
      state.dns[key] = rec;
    return json{{"ok", true}};
  }));
  // Adds to the set and answers with all of it; sending a shorter list removes nothing.
  server.Post("/dns/tlds", wrap(store, [&](const json& b, auto&) {
    for (const auto& t : b.at("tlds")) state.tlds.insert(dns_key(t.get<std::string>()));
    return json(state.tlds);
  }));
  server.Post("/dns/ptr", wrap(store, [&](const json& b, auto&) {
    // Stored under the reverse lookup name, which is what a PTR query asks for. A second post for
    // the same address overwrites the first.
    state.ptr[reverse_name(b.at("ip").get<std::string>())] = b.at("name").get<std::string>();
    return json{{"ok", true}};
  }));
  server.Post("/downloads", wrap(store, [&](const json& b, auto&) {
    // Both downloads are replaced on each post, so leaving one out resets it to the default.
    state.json = download_from(b.value("json", json()));
    state.archive = download_from(b.value("archive", json()));
    return json{{"ok", true}};
  }));
}

}  // namespace ordersim::manage
