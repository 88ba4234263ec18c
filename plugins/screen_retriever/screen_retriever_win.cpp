// The Win32 side of this plug-in (being written).
#include "plugins/registration.h"
