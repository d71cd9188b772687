#include "soap/initial.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// The first name the hosts file gives an address, or empty.
std::string hostsName(const std::string& address) {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string ip, name;
    if (fields >> ip >> name && ip == address) return name;
  }
  return "";
}

// Without a name server of its own the reverse lookup reads the hosts file;
// the name is offered without the final dot of its absolute form.
TEST(DefaultHostname, FromTheHostsFile) {
  const std::string name = hostsName("127.0.0.1");
  if (name.empty()) GTEST_SKIP() << "no name for 127.0.0.1 in /etc/hosts";
  unsetenv("RERUZAVAZAD_NAMESERVER");
  EXPECT_EQ(soap::DefaultHostname("127.0.0.1"), name);
}

}  // namespace
