#pragma once
// Child programs for Wine tests: started with their standard streams on pipes,
// run to the end with standard output and standard error kept apart.

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "engine/win32/scoped_handle.h"
#include "testing/wine/pipe_reader.h"

namespace norvane::testing {

struct ChildRun {
  DWORD exit_code = 0xFFFFFFFF;
  std::string out;
  std::string err;
};

// A started child: our ends of its standard input, output and error.
struct Child {
  win32::UniqueHandle process;
  DWORD pid = 0;
  DWORD start_error = 0;  // GetLastError of a failed start
  win32::UniqueHandle input;
  win32::UniqueHandle output;
  win32::UniqueHandle error;  // empty when standard error shares `output`
};

// Says why `exe` could not be started, here, as callers see only an empty run:
// starts have failed now and then under Wine on a loaded machine, and the error
// code is what tells why.
inline Child FailedStart(Child child, const std::wstring& exe, const char* call) {
  child.start_error = ::GetLastError();
  std::printf("note: could not start %ls: %s failed, error %lu\n", exe.c_str(), call,
              static_cast<unsigned long>(child.start_error));
  std::fflush(stdout);
  return child;
}

// Starts `exe` with `args`; `separate_error` gives standard error a pipe of its
// own; `directory` is its working folder (null: ours).
inline Child StartChild(const std::wstring& exe, const std::wstring& args, bool separate_error,
                        const wchar_t* directory = nullptr) {
  Child child;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
  HANDLE err_read = nullptr, err_write = nullptr;
  if (!::CreatePipe(&in_read, &in_write, &inherit, 0)) return FailedStart(std::move(child), exe, "CreatePipe");
  win32::UniqueHandle in_r(in_read);
  child.input.Reset(in_write);
  if (!::CreatePipe(&out_read, &out_write, &inherit, 0)) return FailedStart(std::move(child), exe, "CreatePipe");
  win32::UniqueHandle out_w(out_write);
  child.output.Reset(out_read);
  win32::UniqueHandle err_w;
  if (separate_error) {
    if (!::CreatePipe(&err_read, &err_write, &inherit, 0)) return FailedStart(std::move(child), exe, "CreatePipe");
    err_w.Reset(err_write);
    child.error.Reset(err_read);
    ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  }
  ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = L"\"" + exe + L"\" " + args;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = separate_error ? err_write : out_write;
  PROCESS_INFORMATION info{};
  if (::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                       directory, &startup, &info)) {
    ::CloseHandle(info.hThread);
    child.process.Reset(info.hProcess);
    child.pid = info.dwProcessId;
    return child;
  }
  return FailedStart(std::move(child), exe, "CreateProcessW");
}

// Runs `exe` to its end (at most `timeout_ms`, then it is ended) with empty
// standard input; its output is read to the pipes' ends, which come at most 5 s
// after it ended (see pipe_reader.h). Without `separate_error` both streams go to
// `out` in the order written, and `err` stays empty.
inline ChildRun RunChild(const std::wstring& exe, const std::wstring& args,
                         DWORD timeout_ms = 120000, bool separate_error = true) {
  Child child = StartChild(exe, args, separate_error);
  ChildRun run;
  if (!child.process) return run;
  child.input.Reset();
  PipeReader out(std::move(child.output));
  PipeReader err(std::move(child.error));
  if (::WaitForSingleObject(child.process.Get(), timeout_ms) != WAIT_OBJECT_0) {
    ::TerminateProcess(child.process.Get(), 1);
    ::WaitForSingleObject(child.process.Get(), 10000);
  }
  ::GetExitCodeProcess(child.process.Get(), &run.exit_code);
  out.WaitForEnd(5000);
  err.WaitForEnd(5000);
  run.out = out.Text();
  run.err = err.Text();
  return run;
}

// A child with its output (both streams, in the order written) collected by a
// thread of ours, so it never blocks on a full pipe, and its standard input on a
// pipe we hold; it runs in its own folder, and is ended if it still runs when the
// object goes.
class RunningChild {
 public:
  RunningChild(const std::wstring& exe, const std::wstring& args) : exe_(exe) {
    const std::wstring folder = std::filesystem::path(exe).parent_path().wstring();
    Child child = StartChild(exe, args, false, folder.empty() ? nullptr : folder.c_str());
    process_ = std::move(child.process);
    input_ = std::move(child.input);
    output_ = std::make_unique<PipeReader>(std::move(child.output));
  }
  ~RunningChild() {
    if (process_ && ::WaitForSingleObject(process_.Get(), 0) != WAIT_OBJECT_0) {
      ::TerminateProcess(process_.Get(), 1);
      ::WaitForSingleObject(process_.Get(), 10000);
    }
    input_.Reset();
    if (process_ && !output_->WaitForEnd(5000)) {
      std::printf("note: the output pipe of %ls was still open 5 s after it ended\n", exe_.c_str());
    }
  }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  bool Started() const { return static_cast<bool>(process_); }
  void Type(const std::string& text) {
    DWORD written = 0;
    ::WriteFile(input_.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  bool Ended(DWORD ms) { return ::WaitForSingleObject(process_.Get(), ms) == WAIT_OBJECT_0; }
  // Its exit code; STILL_ACTIVE while it runs.
  DWORD ExitCode() {
    DWORD code = STILL_ACTIVE;
    if (!Ended(0) || !::GetExitCodeProcess(process_.Get(), &code)) return STILL_ACTIVE;
    return code;
  }
  // "exit code N", "still running", or "never started".
  std::string EndText() {
    if (!process_) return "never started";
    const DWORD code = ExitCode();
    return code == STILL_ACTIVE ? "still running" : "exit code " + std::to_string(code);
  }
  // Ends it outright, as a crash would: no clean-up of its own.
  void Kill() {
    ::TerminateProcess(process_.Get(), 9);
    Ended(10000);
  }
  // Everything it wrote once it has ended: its output is read to its end, which
  // comes a moment later (bounded: a console host Wine leaves behind may hold it).
  std::string FinalOutput(DWORD ms) {
    Ended(ms);
    output_->WaitForEnd(5000);
    return Output();
  }
  // What it wrote so far, line ends as "\n".
  std::string Output() { return WithoutCr(output_->Text()); }
  std::string TakeOutput() { return WithoutCr(output_->Take()); }

 private:
  static std::string WithoutCr(std::string text) {
    std::erase(text, '\r');
    return text;
  }

  std::wstring exe_;
  win32::UniqueHandle process_;
  win32::UniqueHandle input_;
  std::unique_ptr<PipeReader> output_;
};

}  // namespace norvane::testing
