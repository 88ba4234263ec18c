// What the Win32 backend's services share: handing work to the UI thread.
#pragma once

#include <functional>

namespace engine::win {

// Runs fn on the UI thread (the thread that made the engine) as an event of its message loop,
// so a callback is never called from inside the call that asked for it. Safe from any thread;
// work posted while no engine lives, or after it ended, is dropped.
void postToUi(std::function<void()> fn);

}  // namespace engine::win
