// The order query and the files that follow from it: the certificate and CA
// chain of the server (../ssl/<stem>.pem, ../ssl/<stem>-ca.pem) and the
// verification page (../html/index.html) made from ../lib/html/index.html.
#pragma once

#include <string>

#include "soap/model.h"

namespace soap {

// An exchange's outcome: ok with the decoded answer, or false with the
// empty response.
struct Answer {
  bool ok = false;
  SoapXml response;
  // Set when the exchange succeeded but its files could not be written: the
  // message that names the file ("Error writing pem file: ...").
  std::string failure;
  // The query replaced the installed certificate or chain file: the web
  // server must reload to serve them.
  bool certificateWritten = false;
  bool chainWritten = false;
  // Not ok because the service answered with errors in its header (its
  // verdict on the request, each error already reported), not because the
  // exchange failed.
  bool refused = false;
};

// Fetches the order and writes its certificate files for the address `ip`
// and the verification page. A file whose text is already installed is not
// written again. The certificate and chain must pass their checks before any
// file is written: one that fails ends the run with an Error that says which
// check failed, and leaves the files as they were.
Answer GetOrder(const std::string& orderid, const std::string& ip);

// The order query alone: the same exchange as GetOrder, no file written.
Answer QueryOrder(const std::string& orderid);

// Writes the verification page with the meta tag inserted as trusted markup.
bool SetMetaTag(const std::string& metatag);

}  // namespace soap
