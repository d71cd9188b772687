// Test tool: writes the configuration of the installation whose bin
// directory is the working directory, as the configuration dialogue would.
// Usage: rz_write_config USER PASSWORD ENVIRONMENT
#include <cstdio>

#include "config/config.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: rz_write_config USER PASSWORD ENVIRONMENT\n", stderr);
    return 2;
  }
  config::Config c;
  c.UserName = argv[1];
  c.Password = argv[2];
  c.Environment = argv[3];
  c.Organization.Organization = "Example Hosting B.V.";
  c.Organization.AddressLine1 = "Keizersgracht 1";
  c.Organization.Locality = "Amsterdam";
  c.Organization.StateOrProvince = "Noord-Holland";
  c.Organization.PostalCode = "1015 AA";
  c.Organization.Country = "NL";
  c.Organization.Phone = "+31.201234567";
  c.Contact.FirstName = "Ada";
  c.Contact.LastName = "Admin";
  c.Contact.Phone = "+31.201234568";
  c.Contact.Email = "ada@example.com";
  config::Write(c);  // ends the process on failure
  return 0;
}
