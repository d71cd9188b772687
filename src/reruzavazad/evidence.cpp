/*
 * Turns the figures a run gathered into the sentences that say why its deletion counts stay put;
 * an empty list lets them move.
 */
#include "reruzavazad/evidence.h"

namespace reruzavazad {

// With no name resolved there is nothing to compare, so 0 of 0 is not a wrong address, while 0 of
// 3 is.
bool WrongAddress(const Evidence& seen) { return seen.namesChecked > 0 && seen.namesHere == 0; }

std::vector<std::string> DelayHoldReasons(const Evidence& seen) {
  std::vector<std::string> why = seen.doubts;
  // Each test presumes the one before passed, so at most one of these three reasons is added: 5
  // listed and 0 answering gives only the second.
  if (seen.listed == 0) {
    why.push_back("the source listed no website");
  } else if (seen.answering == 0) {
    why.push_back("not one of the " + std::to_string(seen.listed) + " websites answered");
  } else if (seen.ownCertificates == 0) {
    // A default server in front of every website: what they serve behind
    // it is not known.
    why.push_back("not one of the " + std::to_string(seen.answering) +
                  " websites that answered served a certificate of its own: each answered with the order's "
                  "certificate (a default server in front of them?)");
  }
  if (WrongAddress(seen)) {
    std::string where;
    for (const auto& address : seen.elsewhere) where += (where.empty() ? "" : " ") + address;
    why.push_back("not one of the names the websites show resolves to an -ip address " + seen.ipList +
                  ": they resolve to [" + where + "] (is -ip right?)");
  }
  return why;
}

}  // namespace reruzavazad
