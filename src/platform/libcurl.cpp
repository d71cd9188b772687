#include "platform/libcurl.h"

#include <future>

#include "platform/dynlib.h"

namespace platform::libcurl {

// Soname 4 has been libcurl's since 7.16 and is 8.x's too: headers of an
// older release would type the table for functions this does not bind.
static_assert(LIBCURL_VERSION_NUM >= 0x075500, "the HTTPS client needs libcurl 7.85 or later (CURLOPT_PROTOCOLS_STR)");

std::expected<void, std::string> Open(const char* soname, Api& api) {
  return platform::dynlib::OpenTable(soname, api, [](void* handle, Api& loaded) -> const char* {
    const char* missing = nullptr;
    // The member and the symbol are spelt by one name: neither can be bound
    // to the other's function.
#define RZ_BIND(function) \
  if (!missing && !platform::dynlib::Bind(handle, #function, loaded.function)) missing = #function
    RZ_BIND(curl_global_init);
    RZ_BIND(curl_easy_init);
    RZ_BIND(curl_easy_cleanup);
    RZ_BIND(curl_easy_setopt);
    RZ_BIND(curl_easy_perform);
    RZ_BIND(curl_easy_getinfo);
    RZ_BIND(curl_easy_strerror);
    RZ_BIND(curl_slist_append);
    RZ_BIND(curl_slist_free_all);
#undef RZ_BIND
    return missing;
  });
}

namespace {

using Loaded = std::expected<const Api*, std::string>;

// Never unloaded: a request's handles live until the process ends.
Api table{};

// The load of LoadAhead: waited for by Load, or at the end of the process
// (a future's end waits for its thread) should no request come.
std::future<Loaded>& ahead() {
  static std::future<Loaded> loading;
  return loading;
}

Loaded open() {
  if (auto opened = Open(Soname, table); !opened) return std::unexpected(opened.error());
  return &table;
}

}  // namespace

void LoadAhead(void (*then)()) {
  if (ahead().valid()) return;
  ahead() = std::async(std::launch::async, [then] {
    Loaded library = open();
    if (then) then();
    return library;
  });
}

Loaded Load() {
  static const Loaded loaded = []() -> Loaded {
    Loaded library = ahead().valid() ? ahead().get() : open();
    if (!library) return library;
    // Not thread-safe, and needed before the first handle: on the program's
    // own thread, once the library is there.
    if (CURLcode rc = table.curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      return std::unexpected(std::string(Soname) + " could not be initialised: " + table.curl_easy_strerror(rc));
    return library;
  }();
  return loaded;
}

}  // namespace platform::libcurl
