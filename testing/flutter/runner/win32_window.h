#pragma once
// The runner's top-level window, in the shape of the standard Flutter runner:
// a window class of its own, a virtual message handler, and a child content
// window that fills the client area.

#include <windows.h>

#include <string>

namespace norvane::flutter_runner {

class Win32Window {
 public:
  struct Point {
    int x;
    int y;
  };
  struct Size {
    int width;
    int height;
  };

  Win32Window();
  virtual ~Win32Window();
  Win32Window(Win32Window const&) = delete;
  Win32Window& operator=(Win32Window const&) = delete;

  // Creates the window (hidden until Show) and then calls OnCreate. False when
  // either fails; Wine creates top-level windows only when it has a display.
  bool Create(const std::wstring& title, const Point& origin, const Size& size);
  bool Show();
  // Destroys the window (OnDestroy runs from WM_DESTROY).
  void Destroy();

  // Puts |content| into this window as its child and sizes it to the client area.
  void SetChildContent(HWND content);

  HWND GetHandle() const { return window_handle_; }
  void SetQuitOnClose(bool quit_on_close) { quit_on_close_ = quit_on_close; }
  RECT GetClientArea() const;

 protected:
  // Every message of the window comes here first.
  virtual LRESULT MessageHandler(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  virtual bool OnCreate();
  virtual void OnDestroy();

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  HWND window_handle_ = nullptr;
  HWND child_content_ = nullptr;
  bool quit_on_close_ = false;
};

}  // namespace norvane::flutter_runner
