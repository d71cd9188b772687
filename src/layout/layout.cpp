/*
 * Builds every path by joining strings and never touches the file system. The files of one address
 * share the SslDir directory and that address's Stem, and backup names grow from the key file's
 * name. IsServerFile works the other way, from a path without the leading "../", first by exact
 * path and then by the ending of the name. A new file name that neither test matches does not
 * count as the server's own.
 */
#include "layout/layout.h"

#include <algorithm>

namespace layout {

namespace {

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A key backup's name: "<anything>.key.bak", or that and "." with a number.
bool keyBackupName(std::string_view name) {
  constexpr std::string_view kBak = ".key.bak";
  if (name.ends_with(kBak)) return true;
  // For "192-0-2-10.key.bak.2" the part after the last dot is "2" and the rest ends with
  // ".key.bak". A bare final dot leaves no digits and is refused.
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && digits(name.substr(dot + 1)) && name.substr(0, dot).ends_with(kBak);
}

}  // namespace

std::string Stem(const std::string& ip) {
  std::string stem = ip;
  std::replace(stem.begin(), stem.end(), '.', '-');
  return stem;
}

std::string KeyFile(const std::string& ip) { return SslDir() + "/" + Stem(ip) + ".key"; }

std::string CsrFile(const std::string& ip) { return SslDir() + "/" + Stem(ip) + ".csr"; }

std::string CertificateFile(const std::string& ip) { return SslDir() + "/" + Stem(ip) + ".pem"; }

std::string ChainFile(const std::string& ip) { return SslDir() + "/" + Stem(ip) + "-ca.pem"; }

std::string KeyBackup(const std::string& keyFile) { return keyFile + ".bak"; }

std::string NumberedKeyBackup(const std::string& keyFile, unsigned number) {
  return KeyBackup(keyFile) + "." + std::to_string(number);
}

std::string DeployedFile() { return "../etc/deployed.data"; }

std::string SslDir() { return "../ssl"; }

std::string ConfigFile() { return "../etc/config.data"; }

std::string ConfigKeyFile() { return "../etc/config.key"; }

std::string DelayFile() { return "../etc/delete.data"; }

std::string LockFile() { return "../etc/.lock"; }

std::string LocalRoots() { return "../etc/local-roots.pem"; }

std::string RootStore() { return "../lib/rootstore"; }

std::string RequestTemplateDir() { return "../lib/soap"; }

std::string RequestTemplate(const std::string& operation) { return RequestTemplateDir() + "/" + operation + ".xml"; }

std::string PageTemplate() { return "../lib/html/index.html"; }

std::string PageFile() { return "../html/index.html"; }

bool IsServerFile(std::string_view relative) {
  // Compared as whole paths: "old/etc/.lock" does not match.
  for (std::string_view own : {"etc/reruzavazad.conf", "lib/rootstore", "etc/config.key", "etc/.lock"})
    if (relative == own) return true;
  const auto slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  // Only the last path component counts, in whatever directory it lies: "ssl/192-0-2-10-ca.pem"
  // matches by ".pem".
  for (std::string_view ending : {".pem", ".key", ".csr", ".data"})
    if (name.ends_with(ending)) return true;
  return keyBackupName(name);
}

}  // namespace layout
