// Windows has no sysfs: the device link reads no bus position there, so the
// bus shows none.
#include "testing/usbsim/slots.h"
#include "testing/usbsim/usbsim.h"

void sysfsShowHidrawLocked(const Attachment&, bool) {}

std::string usbsimSysfsRoot() { return {}; }
