// The initial order of a server: the host-name and approver prompts, the key
// and request of the address (made when its request file is missing), and
// the "orderOV" exchange with the whole configuration.
#pragma once

#include <expected>
#include <string>

#include "soap/order.h"

namespace soap {

// The host name the prompts offer for `ip`: the first name its reverse
// lookup gives, without the final dot of its absolute form; else the
// system's host name; else empty.
std::string DefaultHostname(const std::string& ip);

// The operator's two answers: the certificate's host name and the approver.
struct InitialAnswers {
  std::string Hostname;
  std::string ApproverEmail;
};

// Asks the two questions on the console.
InitialAnswers AskInitial(const std::string& ip);

// The two answers from the answers file at `path` (keys Hostname and
// ApproverEmail), judged as the prompts judge them; a missing key takes the
// prompt's default. The error names the key or what is wrong with the file.
std::expected<InitialAnswers, std::string> InitialAnswersFrom(const std::string& ip, const std::string& path);

// Makes the key and request when needed and places the order. The answer is
// the exchange's, unchanged.
Answer PlaceInitialOrder(const std::string& ip, const InitialAnswers& answers);

// Asks, then places the order.
Answer InitialOrder(const std::string& ip);

}  // namespace soap
