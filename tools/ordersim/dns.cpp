/*
 * Turns one DNS query packet into one reply packet, using the wire helpers at the top to read the
 * question and build records. answer() checks the header, has lookup() collect records from the
 * state, then joins header, echoed question and records. Server runs that in a single thread over
 * a UDP socket, locking the store only while a reply is built. The calls go bind(), start(),
 * stop(), and the store must outlive the thread.
 */
#include "dns.h"

#include "util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace ordersim::dns {
namespace {

constexpr std::uint16_t kTypeA = 1, kTypeNS = 2, kTypePTR = 12, kTypeAAAA = 28;
constexpr int kNoError = 0, kFormErr = 1, kServFail = 2, kNxDomain = 3, kNotImp = 4;
constexpr std::uint32_t kTtl = 60;

struct Question {
  std::string name;  // dotted, no final dot, as sent
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  std::size_t end = 0;  // offset just after the question
};

// The caller must have checked that at + 1 is inside the packet. The casts to unsigned char keep
// bytes of 0x80 and above from being sign-extended into the result.
std::uint16_t get16(const std::string& p, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(p[at]) << 8) | static_cast<unsigned char>(p[at + 1]));
}

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
}

// Reads the first question; queries never need compression pointers there.
std::optional<Question> read_question(const std::string& p) {
  if (p.size() < 12 || get16(p, 4) != 1) return std::nullopt;
  // For "a.example" the bytes from offset 12 are 1, "a", 7, "example", 0. The loop leaves at = 23,
  // so the type is read at 23, the class at 25, and end becomes 27.
  Question q;
  std::size_t at = 12;
  for (;;) {
    if (at >= p.size()) return std::nullopt;
    const auto len = static_cast<unsigned char>(p[at++]);
    if (len == 0) break;
    // A compression pointer starts with a byte of 0xC0 or more, so this limit rejects it too, and
    // answer() reports a format error.
    if (len > 63 || at + len > p.size()) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    q.name.append(p, at, len);
    at += len;
  }
  if (at + 4 > p.size()) return std::nullopt;
  q.type = get16(p, at);
  q.klass = get16(p, at + 2);
  q.end = at + 4;
  return q;
}

// Writes each label behind its length byte and ends with a zero byte: "ns1.nic.org" becomes 3 ns1
// 3 nic 3 org 0, 13 bytes. A label over 63 bytes is cut, because a larger length byte would not be
// read as a plain label.
std::string encode_name(const std::string& name) {
  std::string out;
  std::size_t start = 0;
  const std::string n = name.size() && name.back() == '.' ? name.substr(0, name.size() - 1) : name;
  while (start < n.size()) {
    std::size_t dot = n.find('.', start);
    if (dot == std::string::npos) dot = n.size();
    const std::size_t len = std::min<std::size_t>(dot - start, 63);
    out += static_cast<char>(len);
    out.append(n, start, len);
    start = dot + 1;
  }
  // The terminator is added as a char; an empty string literal here would append nothing.
  return out + '\0';
}

// One resource record whose owner is the question name (pointer to offset 12).
void add_record(std::string& out, std::uint16_t type, const std::string& rdata) {
  put16(out, 0xC00C);
  put16(out, type);
  put16(out, 1);
  put32(out, kTtl);
  put16(out, static_cast<std::uint16_t>(rdata.size()));
  out += rdata;
}

// Gives 4 or 16 bytes in network order, or an empty string when the text is no address of that
// family.
std::string address_bytes(int family, const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(family, text.c_str(), buf) != 1) return {};
  return std::string(reinterpret_cast<char*>(buf), family == AF_INET ? 4 : 16);
}

// Fills the answer section; returns the response code.
int lookup(const State& state, const Question& q, std::string& records, int& count) {
  const std::string key = dns_key(q.name);
  // Keeps count in step with the records appended, since the header must announce the exact
  // number. Empty rdata, as from an address that does not parse, is skipped and not counted.
  auto add = [&](std::uint16_t type, const std::string& rdata) {
    if (rdata.empty()) return;
    add_record(records, type, rdata);
    ++count;
  };
  if (q.type == kTypeNS && state.tlds.contains(key)) {
    add(kTypeNS, encode_name("ns1.nic." + key));
    return kNoError;
  }
  if (auto it = state.dns.find(key); it != state.dns.end()) {
    if (it->second.servfail) return kServFail;
    if (q.type == kTypeA)
      for (const auto& ip : it->second.a) add(kTypeA, address_bytes(AF_INET, ip));
    if (q.type == kTypeAAAA)
      for (const auto& ip : it->second.aaaa) add(kTypeAAAA, address_bytes(AF_INET6, ip));
    return kNoError;  // the name exists; other types have no data
  }
  if (auto it = state.ptr.find(key); it != state.ptr.end()) {
    if (q.type == kTypePTR) add(kTypePTR, encode_name(it->second));
    return kNoError;
  }
  if (state.tlds.contains(key)) return kNoError;  // a TLD has no other data
  return kNxDomain;
}

}  // namespace

std::optional<std::string> answer(const State& state, const std::string& query) {
  if (query.size() < 12) return std::nullopt;  // not even a header to answer to
  const bool is_response = static_cast<unsigned char>(query[2]) & 0x80;
  if (is_response) return std::nullopt;
  const int opcode = (static_cast<unsigned char>(query[2]) >> 3) & 0x0f;
  auto q = read_question(query);
  std::string records;
  int count = 0;
  // Stands when the opcode is 0 but the question could not be read; the reply then carries no
  // question section.
  int rcode = kFormErr;
  if (opcode != 0) {
    rcode = kNotImp;
  } else if (q) {
    rcode = q->klass == 1 ? lookup(state, *q, records, count) : kNotImp;
  }
  std::string out = query.substr(0, 2);  // id
  const auto rd = static_cast<unsigned char>(query[2]) & 0x01;
  // A plain query with recursion desired gives 0x80 | 0x04 | 0x01 = 0x85 here, and an unknown name
  // gives 0x83 in the next byte.
  out += static_cast<char>(0x80 | (opcode << 3) | 0x04 | rd);  // QR, AA
  out += static_cast<char>(0x80 | rcode);                      // RA
  put16(out, q ? 1 : 0);
  put16(out, static_cast<std::uint16_t>(count));
  put16(out, 0);
  put16(out, 0);
  // Copying the question unchanged keeps the sender's letter case and puts the name at offset 12,
  // where the pointer in each record expects it.
  if (q) out += query.substr(12, q->end - 12);
  return out + records;
}

std::vector<std::string> resolve(const State& state, const std::string& name) {
  auto it = state.dns.find(dns_key(name));
  // Unlike lookup(), this consults the address table alone, so a name known just as a TLD or PTR
  // entry gives an empty list.
  if (it == state.dns.end() || it->second.servfail) return {};
  std::vector<std::string> out = it->second.a;
  out.insert(out.end(), it->second.aaaa.begin(), it->second.aaaa.end());
  return out;
}

bool Server::bind(int port, std::string& error) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = "cannot bind DNS port " + std::to_string(port);
    return false;
  }
  socklen_t len = sizeof addr;
  // With port 0 the system picks the port, so the real number has to be read back for port().
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return true;
}

void Server::start(Store& store) {
  thread_ = std::thread([this, &store] { loop(store); });
}

void Server::stop() {
  // The flag comes first, then the join, then the close, so that the loop never polls a closed
  // descriptor. An idle loop notices the flag within about 200 ms. The flag is not reset, so a
  // Server cannot be started again after this.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Server::loop(Store& store) {
  std::string buf(4096, '\0');
  while (!stopping_) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;  // wake up now and then to notice a stop
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &plen);
    if (n <= 0) continue;
    std::optional<std::string> reply;
    {
      // The lock ends before the send, so a slow socket does not hold up other users of the store.
      std::lock_guard lock(store.mu);
      reply = answer(store.state, buf.substr(0, static_cast<std::size_t>(n)));
    }
    if (reply) ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&peer), plen);
  }
}

}  // namespace ordersim::dns
