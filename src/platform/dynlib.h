// Libraries loaded by the step that needs them instead of linked (libcurl
// for a download, libarchive to unpack an update): opening one with its
// symbols kept to itself, binding its functions into a table by name, and
// the loader's own text of a failure.
#pragma once

#include <dlfcn.h>

#include <expected>
#include <string>

namespace platform::dynlib {

// The loader's text of the last failure, or "unknown error".
inline std::string LastError() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

// Loads `soname` with every symbol bound now and kept out of the way of
// every later lookup; null on failure (LastError says why).
inline void* Open(const char* soname) { return dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

// Points `slot` at the function `name` of `handle`; false when it has none.
template <class Function>
bool Bind(void* handle, const char* name, Function& slot) {
  dlerror();
  void* symbol = dlsym(handle, name);
  if (!symbol) return false;
  slot = reinterpret_cast<Function>(symbol);
  return true;
}

// Loads `soname` and fills `table` through `bindAll(handle, table)`, which
// binds every member (Bind) and returns the name of the first function the
// library lacks, or null. A library that lacks one is unloaded again and
// `table` left as it was. The error reads "<soname> could not be loaded:
// <why>" or "<soname> lacks <function>: <why>".
template <class Table, class BindAll>
std::expected<void, std::string> OpenTable(const char* soname, Table& table, BindAll bindAll) {
  void* handle = Open(soname);
  if (!handle) return std::unexpected(std::string(soname) + " could not be loaded: " + LastError());
  Table loaded{};
  if (const char* missing = bindAll(handle, loaded)) {
    std::string error = std::string(soname) + " lacks " + missing + ": " + LastError();
    dlclose(handle);
    return std::unexpected(error);
  }
  table = loaded;
  return {};
}

}  // namespace platform::dynlib
