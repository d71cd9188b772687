// The Nginx source: the names of the server blocks of the first http block
// that listen on the port (on every address or on the given one), read from
// the configuration files once Nginx itself has accepted them; and the
// reload of Nginx.
#pragma once

#include <expected>
#include <functional>
#include <expected>
#include <string>
#include <vector>

#include "source/listing.h"
#include "source/nginx_config.h"

namespace source {

// The addresses a listen host name stands for, as Nginx finds them.
using HostLookup = std::function<std::expected<std::vector<std::string>, std::string>(const std::string& host)>;

// The first host name of the server_name of each server block of
// `filename` that listens on `port` on every IPv4 address (the port alone,
// "*", "0.0.0.0", "[::]" with ipv6only=off) or on `ip` (written as the
// address, or as a host name that resolves to it), once per matching listen
// directive. A main file that cannot be opened or read ends the process
// ("Error").
Listing Nginx(const std::string& filename, const std::string& ip, int port);

// The same over a reading already done; `lookup` resolves listen host names.
Listing NginxListing(const ConfigRead& read, const std::string& ip, int port, const HostLookup& lookup);

// The sites alone over a tree, host names resolved by the system; for tests.
std::vector<std::string> NginxNames(const configSection& root, const std::string& ip, int port);

// What Nginx says of the main configuration file `filename` ("nginx -t -c"),
// run as the reload runs it: nothing when it accepts the file; else why not,
// in Nginx's words, or that no Nginx program was found (`found` false).
struct NginxRefusal {
  bool found = true;
  std::string why;
};
std::expected<void, NginxRefusal> NginxTest(const std::string& filename);

// Tells Nginx to reload its configuration; the error is the failure's
// message, which the run driver ends the run with.
std::expected<void, std::string> TryNginxReload();

// The executable the reload runs, given a test of a file's existence.
std::string NginxExecutable(const std::function<bool(const std::string&)>& exists);

}  // namespace source
