/*
 * Asks the service for one order by ID, through SoapCall.
 */
#include "soap/order.h"

#include "config/config.h"
#include "soap/exchange.h"

namespace soap {

Answer QueryOrder(const std::string& orderid) {
  // Credentials are read at each call, so config::Conf must be filled first.
  SoapRequest request{config::Conf.UserName, config::Conf.Password, orderid, {}};
  return SoapCall("ZepQuery", "getByOrderID", request);
}

}  // namespace soap
