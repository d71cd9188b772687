// The configuration store: the process-wide record Conf, loaded by Read from
// the AES-encrypted ../etc/config.data and saved by Write. The key is the
// installation's ../etc/config.key. Update (the dialogue) lives in dialogue.h.
#pragma once

#include <expected>
#include <string>

namespace config {

struct Organization {
  std::string Organization;
  std::string OrganizationalUnit;
  std::string AddressLine1;
  std::string AddressLine2;
  std::string AddressLine3;
  std::string Locality;
  std::string StateOrProvince;
  std::string PostalCode;
  std::string Country;
  std::string Phone;
  bool operator==(const struct Organization&) const = default;
};

struct Contact {
  std::string FirstName;
  std::string LastName;
  std::string Phone;
  std::string Email;
  bool operator==(const Contact&) const = default;
};

struct Config {
  std::string UserName;
  std::string Password;
  std::string Environment;
  config::Organization Organization;
  config::Contact Contact;
  bool operator==(const Config&) const = default;
};

// Filled by Read at start; read by everyone else, written by no one else.
extern Config Conf;

// Loads Conf; an error (missing file, no key, undecodable) leaves the
// installation counted as not configured. Logs nothing.
std::expected<void, std::string> Read();

// Checks the installation's key before anything depends on it: an error when
// the key file exists but cannot be read or is not 32 printable ASCII
// characters (one final line feed allowed); no key yet is not an error. The
// error is a whole sentence naming the file and what is wrong.
std::expected<void, std::string> CheckKey();

// A sentence for a Warning when the key file exists and users other than its
// owner may read it; empty otherwise (no file, or owner-only).
std::string KeyExposure();

// The file Read loads, as messages name it.
std::string DataFile();

// True when the configuration file exists as a regular file: a Read that
// then fails met a file it could not read, decrypt or decode, not a first run.
bool Stored();

// Saves the record; every failure is logged at "Error" and ends the process.
void Write(const Config& config);

}  // namespace config
