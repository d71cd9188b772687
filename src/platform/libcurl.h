// libcurl, the HTTPS client of the order service and the download site,
// loaded instead of linked. Linked, it and what it pulls in (GnuTLS,
// Kerberos, LDAP, SSH, RTMP, the IDN and compression libraries: some thirty
// libraries) are mapped, relocated and initialised before main, some 15 ms
// in which the run does nothing else. Loaded by LoadAhead on a thread of its
// own as the program starts, that time passes beside the configuration's
// decryption, the reading of the list and the first handshakes; the first
// request waits for it where it is not over yet. This module owns the
// loading and the table of the functions the client calls; libcurl's
// headers still give their types.
#pragma once

// The type-checking macros of curl.h would stand in for the table's members.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <expected>
#include <string>

namespace platform::libcurl {

// The soname of libcurl 7.x and 8.x, whose functions the table holds.
inline constexpr const char* Soname = "libcurl.so.4";

// One member per function, named and typed after it.
struct Api {
  decltype(&::curl_global_init) curl_global_init;
  decltype(&::curl_easy_init) curl_easy_init;
  decltype(&::curl_easy_cleanup) curl_easy_cleanup;
  decltype(&::curl_easy_setopt) curl_easy_setopt;
  decltype(&::curl_easy_perform) curl_easy_perform;
  decltype(&::curl_easy_getinfo) curl_easy_getinfo;
  decltype(&::curl_easy_strerror) curl_easy_strerror;
  decltype(&::curl_slist_append) curl_slist_append;
  decltype(&::curl_slist_free_all) curl_slist_free_all;
};

// Starts loading Soname on a thread of its own; once, before the first Load.
// `then`, when given, runs on that thread after the load: what the first
// request needs besides the library (its trusted roots) is made ready there
// too, off the run's path.
void LoadAhead(void (*then)() = nullptr);

// The functions of Soname, loaded (or the load of LoadAhead waited for) and
// initialised (curl_global_init) by the first call and kept, like its
// failure, for the rest of the process. The error reads "<soname> could not
// be loaded: <why>" or "<soname> lacks <function>: <why>". From the
// program's own thread only.
std::expected<const Api*, std::string> Load();

// Load's work on any library, into `api`, without the initialisation: a
// library that lacks a function is unloaded again. Open to tests, which name
// one that is missing or is another library.
std::expected<void, std::string> Open(const char* soname, Api& api);

}  // namespace platform::libcurl
