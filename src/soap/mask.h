// The password kept out of what the program shows: requests, answers and
// the service's texts, masked in every form in which markup can carry it.
#pragma once

#include <string>

namespace soap {

// `text` with every occurrence of the password replaced by eleven
// asterisks: as it stands, and as a reader of the markup sees it, with
// character and entity references decoded (&amp;, &#43;, &#x27;) and CDATA
// sections joined (a section split at "]]>"). The mask covers the whole
// raw spelling of each occurrence. An empty password masks nothing.
std::string MaskPassword(const std::string& text, const std::string& password);

}  // namespace soap
