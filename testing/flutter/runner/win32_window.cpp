/*
 * Wraps a Win32 top-level window. Create registers the class and passes this object as the
 * creation parameter. WndProc stores it in GWLP_USERDATA at WM_NCCREATE, so later messages reach
 * the virtual MessageHandler. WM_DESTROY clears the handle and runs Destroy, so OnDestroy runs
 * however the window goes. After an explicit Destroy it can run twice, and overrides must allow
 * that.
 */
#include "win32_window.h"

namespace norvane::flutter_runner {
namespace {

constexpr wchar_t kWindowClassName[] = L"NORVANE_RUNNER_WINDOW";

}  // namespace

Win32Window::Win32Window() = default;

Win32Window::~Win32Window() { Destroy(); }

bool Win32Window::Create(const std::wstring& title, const Point& origin, const Size& size) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = WndProc;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kWindowClassName;
  // A later Create in the same process finds the class already registered and goes on.
  if (::RegisterClassExW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return false;
  }
  HWND window = ::CreateWindowExW(0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW,
                                  origin.x, origin.y, size.width, size.height, nullptr, nullptr,
                                  ::GetModuleHandleW(nullptr), this);
  if (window == nullptr) return false;
  // window_handle_ is already set here, by WM_NCCREATE during CreateWindowExW.
  return OnCreate();
}

bool Win32Window::Show() { return ::ShowWindow(window_handle_, SW_SHOWNORMAL) != FALSE; }

void Win32Window::Destroy() {
  OnDestroy();
  if (window_handle_) {
    HWND window = window_handle_;
    // Cleared first, so the WM_DESTROY sent by DestroyWindow finds it null and its nested Destroy
    // only repeats OnDestroy.
    window_handle_ = nullptr;
    ::DestroyWindow(window);
  }
}

void Win32Window::SetChildContent(HWND content) {
  // Kept so WM_SIZE and WM_ACTIVATE can resize and refocus the content later.
  child_content_ = content;
  ::SetParent(content, window_handle_);
  const RECT frame = GetClientArea();
  ::MoveWindow(content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top,
               TRUE);
  ::SetFocus(child_content_);
}

RECT Win32Window::GetClientArea() const {
  RECT frame{};
  ::GetClientRect(window_handle_, &frame);
  return frame;
}

LRESULT Win32Window::MessageHandler(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      // Cleared before Destroy so Destroy does not call DestroyWindow on a window already being
      // destroyed.
      window_handle_ = nullptr;
      Destroy();
      if (quit_on_close_) ::PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      if (child_content_) {
        const RECT frame = GetClientArea();
        ::MoveWindow(child_content_, frame.left, frame.top, frame.right - frame.left,
                     frame.bottom - frame.top, TRUE);
      }
      return 0;
    // Activation moves keyboard focus into the content window instead of default handling.
    case WM_ACTIVATE:
      if (child_content_) ::SetFocus(child_content_);
      return 0;
    default:
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

bool Win32Window::OnCreate() { return true; }

void Win32Window::OnDestroy() {}

LRESULT CALLBACK Win32Window::WndProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Messages before WM_NCCREATE find no stored pointer and fall through to DefWindowProcW.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* self = static_cast<Win32Window*>(create->lpCreateParams);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->window_handle_ = hwnd;
  } else if (auto* self =
                 reinterpret_cast<Win32Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
    const LRESULT result = self->MessageHandler(hwnd, message, wparam, lparam);
    // Clears the stored pointer once the handle is finished, so no later message reaches this
    // object through it.
    if (message == WM_NCDESTROY) ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    return result;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace norvane::flutter_runner
