/*
 * Hosts the Flutter view in the runner's window. OnCreate sizes the controller to the client area,
 * registers plugins, moves the view into this window and shows the window only after the first
 * frame. OnDestroy and the destructor release the controller. Every message is first offered to
 * the plugins' top-level delegates.
 */
#include "flutter_window.h"

#include <optional>

#include "generated_plugin_registrant.h"

namespace norvane::flutter_runner {

FlutterWindow::FlutterWindow(const flutter::DartProject& project) : project_(project) {}

// Needed because the base destructor's Destroy can only reach Win32Window::OnDestroy, so this
// class's OnDestroy would not run from there.
FlutterWindow::~FlutterWindow() { flutter_controller_ = nullptr; }

HWND FlutterWindow::view_window() const {
  return flutter_controller_ && flutter_controller_->view()
             ? flutter_controller_->view()->GetNativeWindow()
             : nullptr;
}

bool FlutterWindow::OnCreate() {
  if (!Win32Window::OnCreate()) return false;
  const RECT frame = GetClientArea();
  flutter_controller_ = std::make_unique<flutter::FlutterViewController>(
      frame.right - frame.left, frame.bottom - frame.top, project_);
  // Returning false here makes Create return false.
  if (!flutter_controller_->engine() || !flutter_controller_->view()) return false;
  // Plugins are registered while the view still sits under its message-only parent.
  RegisterPlugins(flutter_controller_->engine());
  SetChildContent(flutter_controller_->view()->GetNativeWindow());
  // Show waits for the first frame, which ForceRedraw requests.
  flutter_controller_->engine()->SetNextFrameCallback([this] { Show(); });
  flutter_controller_->ForceRedraw();
  return true;
}

void FlutterWindow::OnDestroy() {
  // The view's window, then the engine; the plugins go with the engine.
  flutter_controller_ = nullptr;
  Win32Window::OnDestroy();
}

LRESULT FlutterWindow::MessageHandler(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (flutter_controller_) {
    std::optional<LRESULT> result =
        flutter_controller_->HandleTopLevelWindowProc(hwnd, message, wparam, lparam);
    if (result) return *result;
  }
  // Fonts are reloaded, but the message still goes on to the base handling.
  if (message == WM_FONTCHANGE && flutter_controller_) {
    flutter_controller_->engine()->ReloadSystemFonts();
  }
  return Win32Window::MessageHandler(hwnd, message, wparam, lparam);
}

}  // namespace norvane::flutter_runner
