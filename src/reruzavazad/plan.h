// The plan of a dry run. Every point where a run changes something (a
// change request, a file of the installation, a reload, the deploy hook)
// asks MayChange first; in a dry run the action is printed with its reason,
// one line on standard output ("Would add shop.test: ..."), and not made.
#pragma once

#include <string>
#include <vector>

#include "reruzavazad/delaydata.h"
#include "soap/changes.h"
#include "soap/model.h"

namespace reruzavazad {

// True when the run may make the change; false in a dry run, which prints
// "Would <verb> <target>: <reason>" instead.
bool MayChange(const std::string& verb, const std::string& target, const std::string& reason);

// The plan of the name requests: additions, verifications, cancellations
// and deletions, in name order, each with the reason its word stands for.
void PlanRequests(const soap::Actions& actions, const soap::Wildcards& wildcards,
                  const std::vector<soap::VeltoOVSANDetail>& names);

// The names that would count one more run in the deletion delay.
void PlanDelay(const DelayTable& before, const DelayTable& after);

// True when the run would ask for the verification of a name, which a
// service that accepts it answers with a new issuance.
bool VerificationPlanned(const soap::Actions& actions);

// The files the order query would write: the certificate when the order's
// differs from the installed one.
void PlanOrderFiles(const soap::SoapXml& order, const std::string& ip);

}  // namespace reruzavazad
