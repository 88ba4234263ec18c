// The Win32 backend (being written).
#include "engine/engine.h"
