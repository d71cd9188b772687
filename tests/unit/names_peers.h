// Peers of the name-check and probe tests: a datagram system-log socket that
// collects what the logger sends, and a small authoritative DNS server on
// 127.0.0.1 (A, AAAA and NS of a table) named to the resolver through
// RERUZAVAZAD_NAMESERVER.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "syslog_capture.h"

namespace testpeers {

using Sent = SyslogCapture::Sent;

struct Records {
  std::vector<std::string> a, aaaa;
};

// Answers from a fixed table; a name outside it is NXDOMAIN, a known name
// without records of the asked type has an empty answer.
class DnsServer {
 public:
  DnsServer(std::map<std::string, Records> names, std::set<std::string> tlds)
      : names_(std::move(names)), tlds_(std::move(tlds)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    setenv("RERUZAVAZAD_NAMESERVER", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
    thread_ = std::thread([this] { loop(); });
  }
  ~DnsServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
    unsetenv("RERUZAVAZAD_NAMESERVER");
  }
  // While set, questions are heard (and listed) but never answered.
  std::atomic<bool> silent{false};

  // Every question asked so far, as "TYPE name".
  std::vector<std::string> questions() const {
    std::vector<std::string> copy;
    {
      std::lock_guard lock(mutex_);
      copy = questions_;
    }
    return copy;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      unsigned char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      std::string reply = answer(std::string(reinterpret_cast<char*>(buf), n));
      if (!reply.empty() && !silent) sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  static void put16(std::string& out, unsigned value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
  }

  std::string answer(const std::string& query) {
    size_t pos = 12;
    std::string name;
    while (pos < query.size() && query[pos] != 0) {
      size_t len = static_cast<unsigned char>(query[pos]);
      if (!name.empty()) name += '.';
      name += query.substr(pos + 1, len);
      pos += len + 1;
    }
    pos += 1;
    if (pos + 4 > query.size()) return "";
    unsigned type = (static_cast<unsigned char>(query[pos]) << 8) | static_cast<unsigned char>(query[pos + 1]);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    {
      std::lock_guard lock(mutex_);
      questions_.push_back((type == 1 ? "A " : type == 28 ? "AAAA " : type == 2 ? "NS " : "? ") + name);
    }
    std::string question = query.substr(12, pos + 4 - 12);

    std::vector<std::string> rdata;
    bool known = names_.contains(name) || tlds_.contains(name);
    if (type == 1 && names_.contains(name)) {
      for (const auto& a : names_[name].a) {
        in_addr v4{};
        inet_pton(AF_INET, a.c_str(), &v4);
        rdata.emplace_back(reinterpret_cast<char*>(&v4), 4);
      }
    } else if (type == 28 && names_.contains(name)) {
      for (const auto& a : names_[name].aaaa) {
        in6_addr v6{};
        inet_pton(AF_INET6, a.c_str(), &v6);
        rdata.emplace_back(reinterpret_cast<char*>(&v6), 16);
      }
    } else if (type == 2 && tlds_.contains(name)) {
      rdata.push_back(std::string("\2ns\3nic") + static_cast<char>(name.size()) + name + '\0');
    }
    std::string out = query.substr(0, 2);                 // id
    out += static_cast<char>(0x84 | (query[2] & 0x01));   // answer, authoritative, recursion asked
    out += static_cast<char>(0x80 | (known ? 0 : 3));     // recursion available; NXDOMAIN
    put16(out, 1);
    put16(out, rdata.size());
    put16(out, 0);
    put16(out, 0);
    out += question;
    for (const auto& data : rdata) {
      put16(out, 0xc00c);  // the question's name
      put16(out, type);
      put16(out, 1);
      put16(out, 0);
      put16(out, 60);
      put16(out, data.size());
      out += data;
    }
    return out;
  }

  std::map<std::string, Records> names_;
  std::set<std::string> tlds_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> questions_;
};

}  // namespace testpeers
