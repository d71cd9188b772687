// Order change requests built from the run's action and wildcard tables:
// additions, cancellations and deletions, verification, issuance, renewal.
#pragma once

#include <map>
#include <string>

#include "soap/model.h"
#include "soap/order.h"

namespace soap {

using Actions = std::map<std::string, std::string>;  // name -> action word
using Wildcards = std::map<std::string, bool>;       // name -> from a "*." name

// The Info lines of a request with nothing to send, and its answer: ok with
// the empty response. The caller that knows there is nothing to ask says
// and answers the same without calling.
inline constexpr const char* kNoNameChanges = "The current certificate does not need any updates";
inline constexpr const char* kNoVerification = "There are no subject alternative names that need verification";
Answer NothingAsked();

// Sends every name whose word is neither "none" nor "verify". With nothing
// to send, NothingAsked after kNoNameChanges; a failed exchange or an
// answer with errors is not ok.
Answer OrderSAN(const std::string& orderid, const Actions& actions, const Wildcards& wildcards);

// Asks to verify every "verify" and "ADDITION" name over `protocol`; the
// answer as for OrderSAN, kNoVerification when there is nothing to send.
Answer VerifyMetaTag(const std::string& protocol, const std::string& orderid, const Actions& actions);

Answer IssueOrder(const std::string& orderid);
Answer RenewOrder(const std::string& orderid);

}  // namespace soap
