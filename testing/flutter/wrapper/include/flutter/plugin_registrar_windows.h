#pragma once
// The registrar with the Windows parts: the view and top-level window
// procedure delegates.

#include <flutter_windows.h>
#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "flutter_view.h"
#include "plugin_registrar.h"

namespace flutter {

// Offered each message of the runner's top-level window before the runner
// handles it. Returns a value only when it handled the message; that value is
// then the window procedure's result and no one else sees the message.
using WindowProcDelegate =
    std::function<std::optional<LRESULT>(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)>;

class PluginRegistrarWindows : public PluginRegistrar {
 public:
  explicit PluginRegistrarWindows(FlutterDesktopPluginRegistrarRef core_registrar)
      : PluginRegistrar(core_registrar) {
    FlutterDesktopViewRef view = FlutterDesktopPluginRegistrarGetView(core_registrar);
    if (view) view_ = std::make_unique<FlutterView>(view);
  }

  ~PluginRegistrarWindows() override {
    // Plugins first: they may still unregister delegates or use the view.
    ClearPlugins();
    if (!delegates_.empty()) {
      delegates_.clear();
      FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(registrar(),
                                                                        OnTopLevelWindowProc);
    }
  }

  PluginRegistrarWindows(PluginRegistrarWindows const&) = delete;
  PluginRegistrarWindows& operator=(PluginRegistrarWindows const&) = delete;

  // The engine's view, or null when it runs without one.
  FlutterView* GetView() { return view_.get(); }

  // Returns the id to unregister with; ids start at 1.
  int RegisterTopLevelWindowProcDelegate(WindowProcDelegate delegate) {
    if (delegates_.empty()) {
      FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
          registrar(), OnTopLevelWindowProc, this);
    }
    const int id = next_delegate_id_++;
    delegates_.emplace(id, std::move(delegate));
    return id;
  }

  void UnregisterTopLevelWindowProcDelegate(int proc_id) {
    delegates_.erase(proc_id);
    if (delegates_.empty()) {
      FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(registrar(),
                                                                        OnTopLevelWindowProc);
    }
  }

 private:
  static bool OnTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                   void* user_data, LRESULT* result) {
    auto* self = static_cast<PluginRegistrarWindows*>(user_data);
    std::optional<LRESULT> handled = self->CallDelegates(hwnd, message, wparam, lparam);
    if (handled) *result = *handled;
    return handled.has_value();
  }

  // In id order, until one handles the message. A delegate may unregister
  // itself or others while it runs.
  std::optional<LRESULT> CallDelegates(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    std::vector<int> ids;
    ids.reserve(delegates_.size());
    for (const auto& entry : delegates_) ids.push_back(entry.first);
    for (int id : ids) {
      auto found = delegates_.find(id);
      if (found == delegates_.end()) continue;
      WindowProcDelegate delegate = found->second;
      std::optional<LRESULT> result = delegate(hwnd, message, wparam, lparam);
      if (result) return result;
    }
    return std::nullopt;
  }

  std::unique_ptr<FlutterView> view_;
  std::map<int, WindowProcDelegate> delegates_;
  int next_delegate_id_ = 1;
};

}  // namespace flutter
