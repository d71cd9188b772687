// The initial-order mode: places the server's first order for an address and
// reports its id, or the errors of the answer.
#pragma once

#include <string>

namespace reruzavazad {

// Returns the exit status; a failed order ends the process through the
// logger instead. With `answers` (a path) the two questions are answered
// from that file; a refused file places no order and makes nothing.
int Initiate(const std::string& ip, const std::string& answers);

}  // namespace reruzavazad
