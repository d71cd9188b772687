// The lines of the changes a run makes to the order and to the deletion
// delay, each with the reason it is made: what the planning gate prints in
// a dry run ("Would add shop.test: ..."), and what the real gate makes.
#pragma once

#include <string>
#include <vector>

#include "reruzavazad/delaydata.h"
#include "reruzavazad/gate.h"
#include "soap/changes.h"
#include "soap/model.h"

namespace reruzavazad {

// The name requests sent together (orderSAN): additions, cancellations and
// deletions, in name order.
std::vector<Change> NameChanges(const soap::Actions& actions, const soap::Wildcards& wildcards,
                                const std::vector<soap::VeltoOVSANDetail>& names);

// The verification request (urlVerification): new and waiting names, in
// name order.
std::vector<Change> VerifyChanges(const soap::Actions& actions, const std::vector<soap::VeltoOVSANDetail>& names);

// The change of the deletion-delay table from `before` to `after`: names
// that count one more run, names that leave it (`ended`: their delay ends
// in this run; `seen`: a website showed them), and a line for the file
// itself when it changes without either.
std::vector<Change> DelayChanges(const DelayTable& before, const DelayTable& after, const soap::Actions& ended,
                                 const soap::Actions& seen);

}  // namespace reruzavazad
