// What a source lists: the website names, and what makes it unsure that
// they are all the websites the server serves (each naming the file and
// line of a part of the configuration it could not read or interpret).
#pragma once

#include <string>
#include <vector>

namespace source {

struct Listing {
  std::vector<std::string> sites;
  std::vector<std::string> doubts;
};

}  // namespace source
