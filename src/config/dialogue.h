// The configuration dialogue: offers the stored values as defaults, asks for
// every value in a fixed order and saves the new record.
#pragma once

namespace config {

// Asks on the console and saves through Write; Conf is left as Read left it.
void Update();

}  // namespace config
