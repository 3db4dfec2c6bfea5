// Our stand-in for the engine library flutter_windows.dll. It has no renderer
// and no Dart VM; it keeps what a plugin can observe of the real engine:
//
// - the platform thread is the thread that created the engine and runs the
//   message loop; engine tasks reach it through a message-only window of the
//   engine's, posted like any other window message;
// - the view is a child window created under the message-only parent and later
//   put into the runner's top-level window by the runner itself; its window
//   procedure keeps messages it does not know from everyone else;
// - top-level window procedure delegates see the messages the runner's
//   top-level window procedure offers them, and nothing else;
// - messages from Dart arrive on the platform thread; messages and responses
//   to Dart may be sent from any thread and are delivered on a Dart thread of
//   the engine's, in the order they were sent;
// - at shutdown the registrar's destruction handlers run (plugins go), then
//   the messenger stops answering and pending messages are dropped.
//
// The Dart side itself is played by tests through flutter_standin.h.

#include <flutter_standin.h>
#include <flutter_windows.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr UINT kRunTasksMessage = WM_APP + 0x2f1;
constexpr wchar_t kTaskWindowClass[] = L"NorvaneFlutterStandinTaskRunner";
constexpr wchar_t kViewWindowClass[] = L"FLUTTERVIEW";

HMODULE ThisModule() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

// ----- Reports to the test's Dart side -----

std::mutex g_hooks_mutex;
FlutterStandinDartHandler g_dart_handler = nullptr;
void* g_dart_handler_data = nullptr;
FlutterStandinMisuseHandler g_misuse_handler = nullptr;
void* g_misuse_handler_data = nullptr;

void ReportMisuse(const std::string& what) {
  std::fprintf(stderr, "flutter_windows stand-in: %s\n", what.c_str());
  std::fflush(stderr);
  FlutterStandinMisuseHandler handler = nullptr;
  void* data = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    handler = g_misuse_handler;
    data = g_misuse_handler_data;
  }
  if (handler) handler(what.c_str(), data);
}

// A real app would not survive an exception thrown through the engine's
// callbacks; the stand-in reports it and goes on, so the test sees it.
template <typename Function>
void RunGuarded(const char* what, Function&& function) {
  try {
    function();
  } catch (const std::exception& e) {
    ReportMisuse(std::string("an exception escaped ") + what + ": " + e.what());
  } catch (...) {
    ReportMisuse(std::string("an exception escaped ") + what);
  }
}

std::mutex g_view_counts_mutex;
std::map<UINT, uint32_t> g_view_ignored_counts;

// ----- The Dart thread -----

// One thread running tasks in the order they were posted, standing for the
// thread Dart runs on. Stop() runs what is queued, then ends the thread.
class DartThread {
 public:
  DartThread() : thread_([this] { Loop(); }) {}
  ~DartThread() { Stop(); }

  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      RunGuarded("a Dart-side callback", task);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after the members it uses exist
};

// A message from Dart that waits for its response.
struct PendingCall {
  std::string channel;
  FlutterStandinDartReply reply = nullptr;
  void* user_data = nullptr;
};

struct Delegate {
  FlutterDesktopWindowProcCallback callback;
  void* user_data;
};

}  // namespace

// Kept for the life of the process once created (AddRef and Release count
// nothing): detached plugin threads may still call it after the engine is
// gone, and must then find it unavailable rather than freed.
struct FlutterDesktopMessenger {
  std::recursive_mutex mutex;
  FlutterDesktopEngine* engine = nullptr;  // null once the engine has shut down
};

struct FlutterDesktopPluginRegistrar {
  FlutterDesktopEngine* engine = nullptr;
};

struct FlutterDesktopView {
  HWND hwnd = nullptr;  // null once the window is destroyed
};

struct FlutterDesktopEngine {
  DWORD platform_thread = 0;
  HWND task_window = nullptr;
  bool running = false;
  FlutterDesktopMessenger* messenger = nullptr;
  FlutterDesktopPluginRegistrar registrar;
  FlutterDesktopView* view = nullptr;  // owned by the view controller
  std::unique_ptr<DartThread> dart;

  std::mutex mutex;  // guards everything below
  std::deque<std::function<void()>> tasks;
  std::map<std::string, std::pair<FlutterDesktopMessageCallback, void*>> callbacks;
  std::vector<Delegate> delegates;
  std::vector<FlutterDesktopOnPluginRegistrarDestroyed> destruction_handlers;
  std::map<uint64_t, PendingCall> pending;
  uint64_t next_call = 1;
  VoidCallback next_frame_callback = nullptr;
  void* next_frame_user_data = nullptr;
};

struct FlutterDesktopViewController {
  FlutterDesktopEngine* engine = nullptr;
  std::unique_ptr<FlutterDesktopView> view;
};

namespace {

// The engine the Dart side talks to. One engine runs at a time here.
std::mutex g_engine_mutex;
FlutterDesktopEngine* g_engine = nullptr;

bool OnPlatformThread(const FlutterDesktopEngine* engine) {
  return ::GetCurrentThreadId() == engine->platform_thread;
}

FlutterStandinOrigin OriginHere(const FlutterDesktopEngine* engine) {
  FlutterStandinOrigin origin{};
  origin.thread_id = ::GetCurrentThreadId();
  origin.on_platform_thread = OnPlatformThread(engine);
  return origin;
}

// Response handles are call numbers, never dereferenced: an answer with a
// stale or repeated handle is recognised instead of reading freed memory.
const FlutterDesktopMessageResponseHandle* HandleFor(uint64_t call) {
  return reinterpret_cast<const FlutterDesktopMessageResponseHandle*>(
      static_cast<uintptr_t>(call));
}
uint64_t CallFor(const FlutterDesktopMessageResponseHandle* handle) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

// Queues a task for the platform thread. False once the engine has stopped.
bool PostTask(FlutterDesktopEngine* engine, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(engine->mutex);
  if (engine->task_window == nullptr) return false;
  engine->tasks.push_back(std::move(task));
  return ::PostMessageW(engine->task_window, kRunTasksMessage, 0, 0) != FALSE;
}

void RunQueuedTasks(FlutterDesktopEngine* engine) {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    tasks.swap(engine->tasks);
  }
  for (auto& task : tasks) RunGuarded("a platform-thread task", task);
}

LRESULT CALLBACK TaskWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunTasksMessage) {
    auto* engine = reinterpret_cast<FlutterDesktopEngine*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (engine) RunQueuedTasks(engine);
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT CALLBACK ViewWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      ::BeginPaint(hwnd, &paint);
      ::EndPaint(hwnd, &paint);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    default:
      break;
  }
  // Registered messages: the view has no use for them and nobody else sees
  // them. Counted so tests can tell a message went here.
  if (message >= 0xC000 && message <= 0xFFFF) {
    std::lock_guard<std::mutex> lock(g_view_counts_mutex);
    ++g_view_ignored_counts[message];
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

bool RegisterWindowClass(const wchar_t* name, WNDPROC proc) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = proc;
  window_class.hInstance = ThisModule();
  window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = name;
  if (::RegisterClassExW(&window_class) != 0) return true;
  return ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Delivers a message from the platform side to the Dart side.
void SendToDart(FlutterDesktopEngine* engine, const char* channel, const uint8_t* message,
                size_t message_size, FlutterDesktopBinaryReply reply, void* user_data) {
  const FlutterStandinOrigin origin = OriginHere(engine);
  std::vector<uint8_t> bytes;
  if (message && message_size > 0) bytes.assign(message, message + message_size);
  engine->dart->Post([engine, name = std::string(channel ? channel : ""), bytes = std::move(bytes),
                      origin, reply, user_data] {
    FlutterStandinDartHandler handler = nullptr;
    void* handler_data = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_hooks_mutex);
      handler = g_dart_handler;
      handler_data = g_dart_handler_data;
    }
    if (handler) {
      handler(name.c_str(), bytes.empty() ? nullptr : bytes.data(), bytes.size(), &origin,
              handler_data);
    }
    // The test's Dart side answers nothing: the empty response, on the
    // platform thread as the engine delivers responses.
    if (reply) PostTask(engine, [reply, user_data] { reply(nullptr, 0, user_data); });
  });
}

// Hands a response to the Dart side. A handle with no pending call is misuse.
void CompleteCall(FlutterDesktopEngine* engine, uint64_t call, const uint8_t* data, size_t size) {
  PendingCall pending;
  bool found_call = false;
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    auto found = engine->pending.find(call);
    if (found != engine->pending.end()) {
      pending = std::move(found->second);
      engine->pending.erase(found);
      found_call = true;
    }
  }
  if (!found_call) {
    ReportMisuse("a response with a handle that has no message waiting (answered twice?)");
    return;
  }
  const FlutterStandinOrigin origin = OriginHere(engine);
  std::vector<uint8_t> bytes;
  if (data && size > 0) bytes.assign(data, data + size);
  engine->dart->Post([pending, bytes = std::move(bytes), origin] {
    pending.reply(bytes.empty() ? nullptr : bytes.data(), bytes.size(), &origin,
                  pending.user_data);
  });
}

// On the platform thread: hands a message from Dart to its channel's callback.
void DispatchFromDart(FlutterDesktopEngine* engine, uint64_t call, const std::string& channel,
                      const std::vector<uint8_t>& bytes) {
  std::pair<FlutterDesktopMessageCallback, void*> callback{nullptr, nullptr};
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    auto found = engine->callbacks.find(channel);
    if (found != engine->callbacks.end()) callback = found->second;
  }
  if (callback.first == nullptr) {
    CompleteCall(engine, call, nullptr, 0);
    return;
  }
  FlutterDesktopMessage message{};
  message.struct_size = sizeof message;
  message.channel = channel.c_str();
  message.message = bytes.empty() ? nullptr : bytes.data();
  message.message_size = bytes.size();
  message.response_handle = HandleFor(call);
  callback.first(engine->messenger, &message, callback.second);
}

void DestroyEngine(FlutterDesktopEngine* engine) {
  // Plugins go first, while the messenger still works.
  std::vector<FlutterDesktopOnPluginRegistrarDestroyed> handlers;
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    handlers = engine->destruction_handlers;
  }
  for (auto handler : handlers) handler(&engine->registrar);

  {
    std::lock_guard<std::mutex> lock(g_engine_mutex);
    if (g_engine == engine) g_engine = nullptr;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(engine->messenger->mutex);
    engine->messenger->engine = nullptr;
  }
  std::map<uint64_t, PendingCall> pending;
  HWND task_window = nullptr;
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    pending.swap(engine->pending);
    task_window = engine->task_window;
    engine->task_window = nullptr;
    engine->tasks.clear();
  }
  if (task_window) ::DestroyWindow(task_window);
  if (engine->dart) {
    for (auto& entry : pending) {
      // A copy, not the structured binding: clang before 16 cannot capture those.
      const auto waiting = entry.second;
      engine->dart->Post([waiting] {
        FlutterStandinOrigin origin{};
        origin.dropped = true;
        waiting.reply(nullptr, 0, &origin, waiting.user_data);
      });
    }
    engine->dart->Stop();
  }
  delete engine;
}

}  // namespace

// ===== Messenger =====

bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger, const char* channel,
                                 const uint8_t* message, const size_t message_size) {
  return FlutterDesktopMessengerSendWithReply(messenger, channel, message, message_size, nullptr,
                                              nullptr);
}

bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger,
                                          const char* channel, const uint8_t* message,
                                          const size_t message_size,
                                          const FlutterDesktopBinaryReply reply, void* user_data) {
  if (messenger == nullptr) return false;
  std::lock_guard<std::recursive_mutex> lock(messenger->mutex);
  FlutterDesktopEngine* engine = messenger->engine;
  if (engine == nullptr || !engine->running) return false;
  SendToDart(engine, channel, message, message_size, reply, user_data);
  return true;
}

void FlutterDesktopMessengerSendResponse(FlutterDesktopMessengerRef messenger,
                                         const FlutterDesktopMessageResponseHandle* handle,
                                         const uint8_t* data, size_t data_length) {
  if (messenger == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(messenger->mutex);
  FlutterDesktopEngine* engine = messenger->engine;
  if (engine == nullptr) return;  // too late: the message was dropped at shutdown
  if (handle == nullptr) {
    ReportMisuse("a response without a handle");
    return;
  }
  CompleteCall(engine, CallFor(handle), data, data_length);
}

void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger, const char* channel,
                                        FlutterDesktopMessageCallback callback, void* user_data) {
  if (messenger == nullptr || channel == nullptr) return;
  std::lock_guard<std::recursive_mutex> lock(messenger->mutex);
  FlutterDesktopEngine* engine = messenger->engine;
  if (engine == nullptr) return;
  if (!OnPlatformThread(engine)) {
    ReportMisuse(std::string("message handler for ") + channel + " set off the platform thread");
  }
  std::lock_guard<std::mutex> engine_lock(engine->mutex);
  if (callback == nullptr) {
    engine->callbacks.erase(channel);
  } else {
    engine->callbacks[channel] = {callback, user_data};
  }
}

FlutterDesktopMessengerRef FlutterDesktopMessengerAddRef(FlutterDesktopMessengerRef messenger) {
  return messenger;
}

void FlutterDesktopMessengerRelease(FlutterDesktopMessengerRef) {}

bool FlutterDesktopMessengerIsAvailable(FlutterDesktopMessengerRef messenger) {
  return messenger != nullptr && messenger->engine != nullptr;
}

FlutterDesktopMessengerRef FlutterDesktopMessengerLock(FlutterDesktopMessengerRef messenger) {
  if (messenger) messenger->mutex.lock();
  return messenger;
}

void FlutterDesktopMessengerUnlock(FlutterDesktopMessengerRef messenger) {
  if (messenger) messenger->mutex.unlock();
}

// ===== Plugin registrar =====

FlutterDesktopMessengerRef FlutterDesktopPluginRegistrarGetMessenger(
    FlutterDesktopPluginRegistrarRef registrar) {
  return registrar && registrar->engine ? registrar->engine->messenger : nullptr;
}

void FlutterDesktopPluginRegistrarSetDestructionHandler(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopOnPluginRegistrarDestroyed callback) {
  if (registrar == nullptr || registrar->engine == nullptr || callback == nullptr) return;
  FlutterDesktopEngine* engine = registrar->engine;
  std::lock_guard<std::mutex> lock(engine->mutex);
  // Each library linking the client wrapper has its own handler; each runs once.
  for (auto existing : engine->destruction_handlers) {
    if (existing == callback) return;
  }
  engine->destruction_handlers.push_back(callback);
}

FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(
    FlutterDesktopPluginRegistrarRef registrar) {
  return registrar && registrar->engine ? registrar->engine->view : nullptr;
}

void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate,
    void* user_data) {
  if (registrar == nullptr || registrar->engine == nullptr || delegate == nullptr) return;
  FlutterDesktopEngine* engine = registrar->engine;
  if (!OnPlatformThread(engine)) {
    ReportMisuse("top-level window procedure delegate registered off the platform thread");
  }
  std::lock_guard<std::mutex> lock(engine->mutex);
  std::erase_if(engine->delegates,
                [delegate](const Delegate& entry) { return entry.callback == delegate; });
  engine->delegates.push_back({delegate, user_data});
}

void FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate) {
  if (registrar == nullptr || registrar->engine == nullptr) return;
  FlutterDesktopEngine* engine = registrar->engine;
  if (!OnPlatformThread(engine)) {
    ReportMisuse("top-level window procedure delegate unregistered off the platform thread");
  }
  std::lock_guard<std::mutex> lock(engine->mutex);
  std::erase_if(engine->delegates,
                [delegate](const Delegate& entry) { return entry.callback == delegate; });
}

// ===== Engine =====

FlutterDesktopEngineRef FlutterDesktopEngineCreate(const FlutterDesktopEngineProperties*) {
  if (!RegisterWindowClass(kTaskWindowClass, TaskWindowProc)) return nullptr;
  HWND task_window = ::CreateWindowExW(0, kTaskWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                       nullptr, ThisModule(), nullptr);
  if (task_window == nullptr) return nullptr;
  auto* engine = new FlutterDesktopEngine;
  engine->platform_thread = ::GetCurrentThreadId();
  engine->task_window = task_window;
  engine->messenger = new FlutterDesktopMessenger;
  engine->messenger->engine = engine;
  engine->registrar.engine = engine;
  ::SetWindowLongPtrW(task_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(engine));
  return engine;
}

bool FlutterDesktopEngineRun(FlutterDesktopEngineRef engine, const char*) {
  if (engine == nullptr) return false;
  if (engine->running) return true;
  engine->dart = std::make_unique<DartThread>();
  engine->running = true;
  std::lock_guard<std::mutex> lock(g_engine_mutex);
  if (g_engine == nullptr) g_engine = engine;
  return true;
}

bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine) {
  if (engine == nullptr) return false;
  DestroyEngine(engine);
  return true;
}

uint64_t FlutterDesktopEngineProcessMessages(FlutterDesktopEngineRef engine) {
  if (engine && OnPlatformThread(engine)) RunQueuedTasks(engine);
  // Nothing is scheduled for later: tasks arrive as window messages.
  return UINT64_MAX;
}

void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef) {}

FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(
    FlutterDesktopEngineRef engine, const char*) {
  // One registrar serves every plugin; the name is not used.
  return engine ? &engine->registrar : nullptr;
}

FlutterDesktopMessengerRef FlutterDesktopEngineGetMessenger(FlutterDesktopEngineRef engine) {
  return engine ? engine->messenger : nullptr;
}

void FlutterDesktopEngineSetNextFrameCallback(FlutterDesktopEngineRef engine,
                                              VoidCallback callback, void* user_data) {
  if (engine == nullptr) return;
  bool have_view = false;
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    engine->next_frame_callback = callback;
    engine->next_frame_user_data = user_data;
    have_view = engine->view != nullptr;
  }
  // Without a renderer the "next frame" is the next turn of the message loop
  // once a view exists.
  if (have_view) {
    PostTask(engine, [engine] {
      VoidCallback pending = nullptr;
      void* data = nullptr;
      {
        std::lock_guard<std::mutex> lock(engine->mutex);
        std::swap(pending, engine->next_frame_callback);
        std::swap(data, engine->next_frame_user_data);
      }
      if (pending) pending(data);
    });
  }
}

// ===== View controller and view =====

FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(int width, int height,
                                                                   FlutterDesktopEngineRef engine) {
  if (engine == nullptr || !OnPlatformThread(engine)) return nullptr;
  if (!RegisterWindowClass(kViewWindowClass, ViewWindowProc)) return nullptr;
  if (!FlutterDesktopEngineRun(engine, nullptr)) return nullptr;
  // The view starts under the message-only parent; the runner moves it into
  // its top-level window after the plugins are registered.
  HWND hwnd = ::CreateWindowExW(0, kViewWindowClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, width,
                                height, HWND_MESSAGE, nullptr, ThisModule(), nullptr);
  if (hwnd == nullptr) return nullptr;
  auto* controller = new FlutterDesktopViewController;
  controller->engine = engine;
  controller->view = std::make_unique<FlutterDesktopView>();
  controller->view->hwnd = hwnd;
  std::lock_guard<std::mutex> lock(engine->mutex);
  engine->view = controller->view.get();
  return controller;
}

void FlutterDesktopViewControllerDestroy(FlutterDesktopViewControllerRef controller) {
  if (controller == nullptr) return;
  // The view's window goes before the engine, so plugins being destroyed
  // find no window behind their view any more.
  if (controller->view && controller->view->hwnd) {
    ::DestroyWindow(controller->view->hwnd);
    controller->view->hwnd = nullptr;
  }
  DestroyEngine(controller->engine);
  delete controller;
}

FlutterDesktopEngineRef FlutterDesktopViewControllerGetEngine(
    FlutterDesktopViewControllerRef controller) {
  return controller ? controller->engine : nullptr;
}

FlutterDesktopViewRef FlutterDesktopViewControllerGetView(
    FlutterDesktopViewControllerRef controller) {
  return controller ? controller->view.get() : nullptr;
}

void FlutterDesktopViewControllerForceRedraw(FlutterDesktopViewControllerRef controller) {
  if (controller && controller->view && controller->view->hwnd) {
    ::InvalidateRect(controller->view->hwnd, nullptr, FALSE);
  }
}

bool FlutterDesktopViewControllerHandleTopLevelWindowProc(FlutterDesktopViewControllerRef controller,
                                                          HWND hwnd, UINT message, WPARAM wparam,
                                                          LPARAM lparam, LRESULT* result) {
  if (controller == nullptr || controller->engine == nullptr) return false;
  FlutterDesktopEngine* engine = controller->engine;
  std::vector<Delegate> delegates;
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    delegates = engine->delegates;
  }
  for (const Delegate& delegate : delegates) {
    {
      // A delegate may have been removed by one that ran before it.
      std::lock_guard<std::mutex> lock(engine->mutex);
      bool still_registered = false;
      for (const Delegate& entry : engine->delegates) {
        if (entry.callback == delegate.callback && entry.user_data == delegate.user_data) {
          still_registered = true;
        }
      }
      if (!still_registered) continue;
    }
    LRESULT handled_result = 0;
    bool handled = false;
    RunGuarded("a top-level window procedure delegate", [&] {
      handled = delegate.callback(hwnd, message, wparam, lparam, delegate.user_data,
                                  &handled_result);
    });
    if (handled) {
      if (result) *result = handled_result;
      return true;
    }
  }
  return false;
}

HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) { return view ? view->hwnd : nullptr; }

// ===== Stand-in extras =====

bool FlutterStandinDartSend(const char* channel, const uint8_t* message, size_t message_size,
                            FlutterStandinDartReply reply, void* user_data) {
  if (channel == nullptr || reply == nullptr) return false;
  std::lock_guard<std::mutex> engine_lock(g_engine_mutex);
  FlutterDesktopEngine* engine = g_engine;
  if (engine == nullptr) return false;
  uint64_t call = 0;
  {
    std::lock_guard<std::mutex> lock(engine->mutex);
    call = engine->next_call++;
    engine->pending[call] = PendingCall{channel, reply, user_data};
  }
  std::vector<uint8_t> bytes;
  if (message && message_size > 0) bytes.assign(message, message + message_size);
  const bool posted =
      PostTask(engine, [engine, call, name = std::string(channel), bytes = std::move(bytes)] {
        DispatchFromDart(engine, call, name, bytes);
      });
  if (!posted) {
    std::lock_guard<std::mutex> lock(engine->mutex);
    engine->pending.erase(call);
  }
  return posted;
}

void FlutterStandinDartSetHandler(FlutterStandinDartHandler handler, void* user_data) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_dart_handler = handler;
  g_dart_handler_data = user_data;
}

void FlutterStandinSetMisuseHandler(FlutterStandinMisuseHandler handler, void* user_data) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  g_misuse_handler = handler;
  g_misuse_handler_data = user_data;
}

void FlutterStandinReportMisuse(const char* what) { ReportMisuse(what ? what : "(no text)"); }

uint32_t FlutterStandinPlatformThreadId(void) {
  std::lock_guard<std::mutex> lock(g_engine_mutex);
  return g_engine ? g_engine->platform_thread : 0;
}

uint32_t FlutterStandinViewIgnoredMessageCount(uint32_t message) {
  std::lock_guard<std::mutex> lock(g_view_counts_mutex);
  auto found = g_view_ignored_counts.find(message);
  return found == g_view_ignored_counts.end() ? 0 : found->second;
}
