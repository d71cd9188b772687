// The Nginx source: the names of the server blocks of the first http block
// that listen on the port (on every address or on the given one), read from
// the configuration files; and the reload of Nginx.
#pragma once

#include <functional>
#include <expected>
#include <string>
#include <vector>

#include "source/nginx_config.h"

namespace source {

// The first host name of the server_name of each server block of
// `filename` that listens on `port` (alone, with `ip`, "*" or "0.0.0.0"),
// once per matching listen value. A file that cannot be opened or read ends
// the process ("Error").
std::vector<std::string> Nginx(const std::string& filename, const std::string& ip, int port);

// The same over a tree already read; exposed for tests.
std::vector<std::string> NginxNames(const configSection& root, const std::string& ip, int port);

// Tells Nginx to reload its configuration; a failure ends the process.
void NginxReload();
// The same, with the failure's message as the error instead.
std::expected<void, std::string> TryNginxReload();

// The executable the reload runs, given a test of a file's existence.
std::string NginxExecutable(const std::function<bool(const std::string&)>& exists);

}  // namespace source
