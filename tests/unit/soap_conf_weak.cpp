// The unit tests set config::Conf directly. This definition stands in for the
// configuration store's own until that is linked in; being weak, it gives way
// to the store's definition without a clash.
#include "config/config.h"

namespace config {
__attribute__((weak)) Config Conf;
}
