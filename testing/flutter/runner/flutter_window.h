#pragma once
// The runner's window that hosts the Flutter view, as the standard runner
// does: the view controller is created in OnCreate, the plugins are
// registered, and only then is the view put into this window.

#include <flutter/dart_project.h>
#include <flutter/flutter_view_controller.h>

#include <memory>

#include "win32_window.h"

namespace norvane::flutter_runner {

class FlutterWindow : public Win32Window {
 public:
  explicit FlutterWindow(const flutter::DartProject& project);
  ~FlutterWindow() override;

  // The view's window; null before OnCreate and after destruction.
  HWND view_window() const;

 protected:
  bool OnCreate() override;
  void OnDestroy() override;
  // Offers each message to the plugins' top-level delegates first.
  LRESULT MessageHandler(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) override;

 private:
  flutter::DartProject project_;
  std::unique_ptr<flutter::FlutterViewController> flutter_controller_;
};

}  // namespace norvane::flutter_runner
