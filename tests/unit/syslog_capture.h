// A datagram system-log socket for unit tests of code that logs: named to the
// logger through RERUZAVAZAD_SYSLOG while it lives, it keeps every message
// it receives. Each capture has a path of its own.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class SyslogCapture {
 public:
  using Sent = std::vector<std::pair<int, std::string>>;  // severity, message

  SyslogCapture() {
    static int serial = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("rz-log-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".sock");
    std::filesystem::remove(path_);
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
      throw std::runtime_error("cannot bind " + path_.string());
    setenv("RERUZAVAZAD_SYSLOG", path_.c_str(), 1);
  }
  ~SyslogCapture() {
    close(fd_);
    std::filesystem::remove(path_);
    unsetenv("RERUZAVAZAD_SYSLOG");
  }
  SyslogCapture(const SyslogCapture&) = delete;
  SyslogCapture& operator=(const SyslogCapture&) = delete;

  // Severities and messages (without the final newline) received so far;
  // clears the record.
  Sent take() {
    Sent out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      std::string line(buf, static_cast<size_t>(n));
      std::string message = line.substr(line.find("]: ") + 3);
      if (!message.empty() && message.back() == '\n') message.pop_back();
      out.emplace_back(std::stoi(line.substr(1)) & 7, message);
    }
    return out;
  }

  // The messages alone.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& [severity, message] : take()) out.push_back(message);
    return out;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};
