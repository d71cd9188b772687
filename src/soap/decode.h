// Decoding of the order service's answers into the response model: elements
// matched by local name (prefixes ignored), strict numbers, booleans and
// RFC 3339 time stamps; any malformed value fails the whole answer, and so
// do an answer without a Body below its root, a Body with neither a fault
// nor a Response, and a NUL character anywhere.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "soap/model.h"

namespace soap {

// With `operation`, the answer must be that operation's Response and carry
// the parts the operation returns, unless it reports errors or a fault.
// References that XML does not define (an undeclared entity, say) fail it.
// The answer's bytes are taken (and parsed where they stand).
std::expected<SoapXml, std::string> Decode(std::string body, std::string_view operation = {});

// An answer to a request about the order `asked` must be about that order:
// the order query's answer names it in its OrderInfo, and any other answer
// that names an order (all but orderOV's) names that one. An answer that
// reports errors or a fault passes: it is reported as such.
std::expected<void, std::string> CheckOrderId(const SoapXml& answer, std::string_view operation,
                                             std::string_view asked);

// The value forms of the answers, exposed for tests.
std::expected<int64_t, std::string> ParseInteger(std::string_view text);
std::expected<bool, std::string> ParseBoolean(std::string_view text);
// A time stamp; the zero time (0001-01-01T00:00:00Z) is unset.
std::expected<Time, std::string> ParseTime(std::string_view text);

}  // namespace soap
