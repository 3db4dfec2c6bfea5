// The view controller the runner hosts.

#include "flutter/flutter_view_controller.h"

#include <iostream>

namespace flutter {

FlutterViewController::FlutterViewController(int width, int height, const DartProject& project) {
  engine_ = std::make_unique<FlutterEngine>(project);
  // The controller now owns the engine handle, and the FlutterEngine's own ShutDown will not
  // destroy it. engine_ is kept so that its messenger stays available.
  controller_ = FlutterDesktopViewControllerCreate(width, height, engine_->RelinquishEngine());
  if (!controller_) {
    std::cerr << "The Flutter view could not be created" << std::endl;
    // When creation fails, view_ stays empty.
    return;
  }
  view_ = std::make_unique<FlutterView>(FlutterDesktopViewControllerGetView(controller_));
}

FlutterViewController::~FlutterViewController() {
  if (controller_) FlutterDesktopViewControllerDestroy(controller_);
}

void FlutterViewController::ForceRedraw() { FlutterDesktopViewControllerForceRedraw(controller_); }

std::optional<LRESULT> FlutterViewController::HandleTopLevelWindowProc(HWND hwnd, UINT message,
                                                                       WPARAM wparam,
                                                                       LPARAM lparam) {
  LRESULT result = 0;
  const bool handled = FlutterDesktopViewControllerHandleTopLevelWindowProc(
      controller_, hwnd, message, wparam, lparam, &result);
  // An unhandled message gives nullopt so the caller runs its own window procedure. result counts
  // only when the message was handled.
  return handled ? std::optional<LRESULT>(result) : std::nullopt;
}

}  // namespace flutter
