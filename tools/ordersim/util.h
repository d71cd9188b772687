// Small helpers shared by the simulator's modules: time stamps in the form the
// order service writes them, random tokens, and whole-file reading and writing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ordersim {

using Clock = std::chrono::system_clock;

// RFC 3339 with milliseconds and the local numeric offset, e.g.
// 2026-12-15T09:30:00.000+01:00.
std::string rfc3339(Clock::time_point t);
inline std::string now_rfc3339() { return rfc3339(Clock::now()); }

// Parses what rfc3339() writes (also "Z" and without fraction); nullopt when
// the text is not such a time stamp.
std::optional<Clock::time_point> parse_rfc3339(const std::string& text);

// n random bytes from the OpenSSL generator as lower-case hex.
std::string random_hex(std::size_t bytes);
// A text of n random decimal digits.
std::string random_digits(std::size_t n);

std::optional<std::string> read_file(const std::filesystem::path& path);
// Writes through a temporary file and a rename, so a reader never sees half.
bool write_file_atomic(const std::filesystem::path& path, const std::string& data,
                       std::filesystem::perms mode = std::filesystem::perms(0600));

std::string lower(std::string s);
// Name without a final dot, lower-cased: the key under which DNS data is kept.
std::string dns_key(std::string name);

}  // namespace ordersim

namespace ordersim {
std::string base64_encode(const std::string& raw);
std::optional<std::string> base64_decode(const std::string& text);
}  // namespace ordersim
