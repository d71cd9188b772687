// The installation's layout: the names of the server's own files, relative
// to the working directory (the installation's bin directory), and the rule
// that tells the server's own data from the files a release brings.
#pragma once

#include <string>
#include <string_view>

namespace layout {

// The file stem of an address: every "." replaced by "-" (192.0.2.10 gives
// 192-0-2-10).
std::string Stem(const std::string& ip);

// The private key, the certificate signing request, the certificate and
// the CA chain of an address.
std::string KeyFile(const std::string& ip);
std::string CsrFile(const std::string& ip);
std::string CertificateFile(const std::string& ip);
std::string ChainFile(const std::string& ip);

// The earlier keys kept beside the key file: the latest one, and before it
// the numbered ones (1 the oldest).
std::string KeyBackup(const std::string& keyFile);
std::string NumberedKeyBackup(const std::string& keyFile, unsigned number);

// The record of the certificate the deploy hook last succeeded for.
std::string DeployedFile();

// The directory of the keys, requests and certificates.
std::string SslDir();

// The encrypted configuration and its key.
std::string ConfigFile();
std::string ConfigKeyFile();

// The deletion-delay table, the run's lock; the roots the operator adds to
// the probe's trusted roots, and the copy of the system's bundle that older
// installations kept.
std::string DelayFile();
std::string LockFile();
std::string LocalRoots();
std::string RootStore();

// The request template of an order-service operation ("orderSAN"), the
// verification page's template and the page written from it; the directory
// of the request templates.
std::string RequestTemplateDir();
std::string RequestTemplate(const std::string& operation);
std::string PageTemplate();
std::string PageFile();

// True when `relative`, a cleaned path below the installation directory
// ("ssl/192-0-2-10.key", no leading "/"), holds data of this server: its
// keys and their backups, requests, certificates, the data files, the
// configuration key, the settings and the trusted roots (both the
// operator's once installed) and the run's lock.
bool IsServerFile(std::string_view relative);

}  // namespace layout
