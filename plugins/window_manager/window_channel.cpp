/*
 * Turns one channel call into calls on a TopLevelWindow and answers it. The arguments are parsed
 * first; then, except for two methods that need no window, the window must exist before the method
 * name is matched. The earlier failure decides the answer: an unknown method on a window that is
 * gone gets "no-window".
 */
#include "plugins/window_manager/window_channel.h"

#include "plugins/reply.h"

namespace plugins {

void answerWindowCall(TopLevelWindow& window, const std::string& method, const char* arguments,
                      EngineReply* reply) {
  auto args = parseArguments(arguments);
  if (!args) return replyBadArguments(reply, method);
  // Answered ahead of the window check, so both succeed even when there is no window.
  if (method == "ensureInitialized" || method == "waitUntilReadyToShow") {
    return replyJson(reply, nullptr);
  }
  if (!window.exists()) return EngineReplyError(reply, "no-window", "the window is gone");
  if (method == "setSize" || method == "setMinimumSize") {
    auto width = numberAt(*args, "width"), height = numberAt(*args, "height");
    // Zero passes; a missing, non-numeric or negative value is refused before the window is
    // touched.
    if (!width || !height || *width < 0 || *height < 0) return replyBadArguments(reply, method);
    if (method == "setSize") {
      window.setSize(*width, *height);
    } else {
      window.setMinimumSize(*width, *height);
    }
    return replyJson(reply, nullptr);
  }
  if (method == "center") {
    window.center();
    return replyJson(reply, nullptr);
  }
  if (method == "setTitle") {
    auto title = stringAt(*args, "title");
    if (!title) return replyBadArguments(reply, method);
    window.setTitle(*title);
    return replyJson(reply, nullptr);
  }
  if (method == "setPreventClose") {
    auto prevent = boolAt(*args, "isPreventClose");
    if (!prevent) return replyBadArguments(reply, method);
    window.setPreventClose(*prevent);
    return replyJson(reply, nullptr);
  }
  if (method == "show") {
    window.show();
    return replyJson(reply, nullptr);
  }
  if (method == "focus") {
    window.focus();
    return replyJson(reply, nullptr);
  }
  if (method == "isVisible") return replyJson(reply, window.isVisible());
  if (method == "getBounds") {
    const auto b = window.bounds();
    return replyJson(reply, {{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}});
  }
  if (method == "destroy") {
    // The reply goes out before destruction is requested, since the end of the window can also end
    // the engine that carries the reply.
    replyJson(reply, nullptr);
    window.destroyLater();
    return;
  }
  replyUnknownMethod(reply, method);
}

}  // namespace plugins
