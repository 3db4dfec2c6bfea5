/*
 * Runs the app on the calling thread. COM is initialized first. Creating the window builds the
 * view, the engine and the plugins. The Dart-side function then runs on its own thread while this
 * thread pumps messages. When that function returns, its posted WM_CLOSE destroys the window.
 * Quit-on-close then posts the quit that ends GetMessageW, and the thread is joined before its
 * result is returned.
 */
#include "flutter_app.h"

#include <objbase.h>

#include <cstdio>
#include <thread>

#include "flutter_window.h"

namespace norvane::flutter_runner {

int RunFlutterApp(const DartMain& dart_main) {
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // Stays 2 only when window creation fails; otherwise the Dart thread overwrites it before the
  // join.
  int result = 2;
  {
    flutter::DartProject project(L"data");
    FlutterWindow window(project);
    if (!window.Create(L"Norvane", {10, 10}, {800, 600})) {
      std::fprintf(stderr,
                   "The runner's top-level window could not be created (Wine needs a display "
                   "for it)\n");
    } else {
      window.SetQuitOnClose(true);
      AppContext app;
      app.top_level = window.GetHandle();
      app.view = window.view_window();
      app.platform_thread = ::GetCurrentThreadId();
      std::thread dart([&] {
        result = dart_main(app);
        ::PostMessageW(app.top_level, WM_CLOSE, 0, 0);
      });
      MSG message;
      while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
      }
      dart.join();
    }
  }
  // SUCCEEDED also covers S_FALSE (already initialized), which still needs a matching
  // CoUninitialize.
  if (SUCCEEDED(com)) ::CoUninitialize();
  return result;
}

}  // namespace norvane::flutter_runner
