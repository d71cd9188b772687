/*
 * Collects the answers for a first order, from a file or by asking, sends the order and reports
 * the outcome. The reply is judged in stages, and the success messages at the end rely on
 * logger::Fail not returning.
 */
#include "reruzavazad/initiate.h"

#include "config/config.h"
#include "logger/logger.h"
#include "platform/utf8.h"
#include "reruzavazad/run.h"
#include "soap/exchange.h"
#include "soap/initial.h"

namespace reruzavazad {

int Initiate(const std::string& ip, const std::string& answers) {
  soap::InitialAnswers given;
  if (answers.empty()) {
    given = soap::AskInitial(ip);
  } else {
    // Read before anything is sent, so a refused file returns here without reaching
    // PlaceInitialOrder.
    auto from = soap::InitialAnswersFrom(ip, answers);
    if (!from) {
      logger::Log(logger::Notice, "The answers file " + platform::Quote(answers) +
                                " is refused, no order was placed: " + from.error());
      return kInvocationError;
    }
    given = *from;
  }
  const soap::Answer answer = soap::PlaceInitialOrder(ip, given);
  const soap::Response& response = answer.response.Body.Command.Response;
  // An answer without an order id placed no order the operator could use.
  if (!answer.ok || (response.OrderResponseHeader.Errors.empty() && response.OrderID.empty()))
    logger::Fail("Something went wrong when placing the initial Veltoria order.");
  // Errors fail the order even when the reply also carries an id. A reply that is ok with two
  // errors and no id passes the test above, so both errors are logged before the run ends.
  if (!response.OrderResponseHeader.Errors.empty()) {
    // The service's texts may quote the request, password included.
    const std::string& password = config::Conf.Password;
    for (const soap::Error& e : response.OrderResponseHeader.Errors)
      logger::Log(logger::Warning, soap::MaskPassword(e.ErrorMessage, password),
                  "(" + soap::MaskPassword(e.ErrorField, password) + ")");
    logger::Fail("Stopping procedure, to-many errors.");
  }
  const std::string& environment = config::Conf.Environment;
  logger::Log(logger::Info, "You order id is:", response.OrderID);
  // Only this exact text counts as production; any other value gets the message about approval.
  if (environment == "production")
    logger::Log(logger::Info, "We placed the initial order, please wait till we have completed the validation.");
  else
    logger::Log(logger::Info, "We placed the initial order, please ask your account manager to get order", response.OrderID,
                "approved on the", environment, "environment.");
  return 0;
}

}  // namespace reruzavazad
