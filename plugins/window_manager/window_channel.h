// The window-management channel's methods, answered once for every platform over a small
// interface to the platform's top-level window. Sizes and positions are logical pixels.
#pragma once

#include <string>

#include "engine/plugin.h"

namespace plugins {

class TopLevelWindow {
 public:
  struct Bounds {
    double x = 0, y = 0, width = 0, height = 0;
  };

  virtual ~TopLevelWindow() = default;
  // False once the window is gone: the calls that need it then answer "no-window".
  virtual bool exists() const = 0;
  // The size of the window's content.
  virtual void setSize(double width, double height) = 0;
  // The smallest size the user may give the content; a smaller window grows to it at once.
  virtual void setMinimumSize(double width, double height) = 0;
  // Centred on the screen under the pointer (else the primary one).
  virtual void center() = 0;
  virtual void setTitle(const std::string& title) = 0;
  // With close prevention on, the window's close button sends the channel's "close" event
  // instead of closing.
  virtual void setPreventClose(bool prevent) = 0;
  // Shown, restored when minimised.
  virtual void show() = 0;
  // Brought to the front with the keyboard focus in the view.
  virtual void focus() = 0;
  virtual bool isVisible() const = 0;
  // The content's place on the screen and its size.
  virtual Bounds bounds() const = 0;
  // Destroyed from the loop, after the call that asked for it has been answered.
  virtual void destroyLater() = 0;
};

// Answers one call of the channel on window: ensureInitialized, waitUntilReadyToShow, setSize,
// setMinimumSize, center, setTitle, setPreventClose, show, focus, isVisible, getBounds and
// destroy; "bad-arguments" for missing or malformed ones, "unknown-method" for others.
void answerWindowCall(TopLevelWindow& window, const std::string& method, const char* arguments,
                      EngineReply* reply);

}  // namespace plugins
