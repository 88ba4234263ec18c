// The top-level window of the launcher: one window class for the process, created at the
// nearest monitor's DPI, with the engine's view as its only child.
#pragma once

#include <windows.h>

#include <string>

class Win32Window {
 public:
  struct Point {
    int x = 0;
    int y = 0;
  };
  struct Size {
    int width = 0;
    int height = 0;
  };

  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Makes the window, hidden, with the title at origin and size given in logical pixels (96
  // DPI) and scaled to the DPI of the monitor nearest to origin; a window the object already
  // had goes first. True when the window was made and the creation hook succeeded.
  bool create(const std::wstring& title, Point origin, Size size);
  // Shows the window in its normal state.
  void show();
  // Runs the destruction hook and destroys the window if it still exists; the window class is
  // unregistered once no window object remains.
  void destroy();
  // Makes content a child of the window, sized to the client area, and gives it the focus.
  void setChildContent(HWND content);
  // When set, the window's destruction ends the thread's message loop.
  void setQuitOnClose(bool quitOnClose);
  RECT clientArea() const;
  HWND handle() const { return window_; }

 protected:
  // Every message of the window after its creation began.
  virtual LRESULT messageHandler(HWND window, UINT message, WPARAM wparam, LPARAM lparam) noexcept;
  // Called at the end of create; false makes create fail.
  virtual bool onCreate();
  // Called while the window is being destroyed.
  virtual void onDestroy();

 private:
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wparam,
                                     LPARAM lparam) noexcept;
  // The title bar follows the user's light or dark app theme.
  void applyTheme();

  HWND window_ = nullptr;
  HWND child_ = nullptr;
  bool quitOnClose_ = false;
};
