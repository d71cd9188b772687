// The subject common name of a PEM certificate signing request, so that a
// request made earlier can be compared with the name an order is for.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform {

// The first common name of the request's subject (empty when the subject
// has none); an error when `pem` holds no request that parses.
std::expected<std::string, std::string> RequestCommonName(std::string_view pem);

}  // namespace platform
