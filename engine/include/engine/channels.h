// The channels of the host's plug-ins as the logic calls them through Runtime::invoke and
// Runtime::listen: each plug-in answers on the channel named after it. Arguments and results
// are JSON text; sizes and positions are logical pixels. A call with arguments of the wrong
// shape answers the error "bad-arguments", an unknown method "unknown-method".
#pragma once

namespace engine::channels {

// The top-level window.
//   ensureInitialized      null -> null
//   waitUntilReadyToShow   null -> null (answers once the window can be shown)
//   setSize                {"width": w, "height": h} -> null   (the window's inner size)
//   setMinimumSize         {"width": w, "height": h} -> null
//   center                 null -> null  (on the display holding the pointer, else the
//                          primary one, within the display's visible area)
//   setTitle               {"title": "..."} -> null
//   setPreventClose        {"isPreventClose": true|false} -> null
//   show                   null -> null  (shows it, restoring it when minimised)
//   focus                  null -> null
//   isVisible              null -> true|false
//   getBounds              null -> {"x", "y", "width", "height"}  (the inner area)
//   destroy                null -> null  (the window goes, and with it the program)
// Events: "close" (arguments null) when the close button is pressed while close prevention
// is on; the window then stays.
inline constexpr const char* kWindowManager = "window_manager";

// The displays.
//   getCursorScreenPoint   null -> {"x", "y"}
//   getPrimaryDisplay      null -> Display
//   getAllDisplays         null -> {"displays": [Display...]}
// Display: {"id": "...", "name": "...", "size": {"width", "height"},
//           "visiblePosition": {"x", "y"}, "visibleSize": {"width", "height"},
//           "scaleFactor": 1.0}
// where the visible area leaves out panels and docks.
inline constexpr const char* kScreenRetriever = "screen_retriever";

// Opening a URL with the user's default program.
//   launch                 {"url": "..."} -> true|false (whether it was handed over)
inline constexpr const char* kUrlLauncher = "url_launcher";

}  // namespace engine::channels
