// The self-update: Check asks the download site whether a newer release
// exists, Upgrade downloads its archive, verifies it against the announced
// SHA-1 digest and installs it. Their lines go to standard error through the
// plain logger, never to the system log.
#pragma once

#include <expected>
#include <string>

namespace update {

struct updateInfo {
  double Version = 0;
  std::string Sha1;
};

// The description of the last Check; Upgrade verifies against its digest.
extern updateInfo info;

inline constexpr const char* kDescriptionPath = "/downloads/veltoria/sni/reruzavazad-linux-amd64.json";
inline constexpr const char* kArchivePath = "/downloads/veltoria/sni/reruzavazad-linux-amd64.tar.gz";

// A stalled download site must not hold a scheduled run for long.
inline constexpr long kDescriptionTimeoutSeconds = 60;
inline constexpr long kArchiveTimeoutSeconds = 300;
// The archive is held in memory whole; a larger answer is cut off there.
inline constexpr std::size_t kMaxArchiveBytes = 256u << 20;

// True when the download site announces a version above `version`. Any
// failure writes its line and returns false; an empty download_host setting
// turns the check off (a Debug message only).
bool Check(double version);

// Downloads, verifies and installs the announced release. Every failure
// ends the process with exit status 1.
void Upgrade();

// Decodes the first JSON value of `body` into `into`: members matched to the
// fields without regard to letter case, others ignored, a missing or null
// member leaving its field unchanged.
std::expected<void, std::string> DecodeInfo(const std::string& body, updateInfo& into);

}  // namespace update
