// The deletion-delay table of ../etc/delete.data: name -> number of
// consecutive runs in which no website showed the name. The file is two
// length-prefixed messages: the fixed 15-byte definition of the table type
// and the table itself.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace reruzavazad {

using DelayTable = std::map<std::string, int64_t>;

// The whole file content for `table`; entries in name order.
std::string EncodeDelay(const DelayTable& table);

// Reads a file written by EncodeDelay. Anything else (truncated, empty,
// definition only, another type, counts beyond the data, trailing bytes) is
// an error with a text for the operator; never allocates more than the input.
std::expected<DelayTable, std::string> DecodeDelay(std::string_view data);

}  // namespace reruzavazad
