// Whether a run's view of the websites is evidence that a name is gone. A
// name that no website shows moves closer to its deletion only in a run
// that saw the server as it is: a run that read the configuration only in
// part, could not have it checked by the server, saw no website answer with
// a certificate of its own, or found no name on the -ip addresses, keeps
// every count as it is and ends as a failure.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace reruzavazad {

struct Evidence {
  size_t listed = 0;           // websites the source listed
  size_t answering = 0;        // of those, websites that completed the TLS handshake
  size_t ownCertificates = 0;  // of those, websites that presented a certificate not of the order's key
  size_t namesChecked = 0;     // names that went through the address test and resolved
  size_t namesHere = 0;        // of those, names that resolve to an -ip address
  std::set<std::string> elsewhere{};  // the addresses that the other names resolve to
  std::string ipList{};             // the -ip addresses, as the messages show them
  // Why the source's list may not be the server's, each naming where: a
  // configuration read only in part, a server that could not be asked.
  std::vector<std::string> doubts{};
};

// The reasons, in order, why this run keeps every deletion count as it is;
// empty when the run's view is evidence.
std::vector<std::string> DelayHoldReasons(const Evidence& seen);

// A run that saw no address of its -ip list in use has nothing to reload
// for a change of the files named after that address.
bool WrongAddress(const Evidence& seen);

}  // namespace reruzavazad
