#pragma once
// The portable half of launching and sweeping the long-lived children (the Xray
// core and tun2socks): working folders, which leftover processes count as ours,
// and how captured output is collected.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace norvane::process {

// The folder holding `executable_path` (text before its last "\" or "/"), used as
// the child's working folder. A drive root keeps its separator ("C:\"), since "C:"
// alone would mean the current folder of drive C. Empty when the path has no
// separator: the caller then keeps its own working folder.
std::string WorkingDirectoryOf(std::string_view executable_path);

// The lower-cased folder prefix of the host program's path, up to and including
// its last "\" or "/"; empty when the path has neither.
std::wstring StrayComponentPrefix(std::wstring_view module_path);

// Whether a running process is one of our components left over from an earlier
// run: its executable name is exactly "xray.exe" or "tun2socks.exe" and its image
// lies in the host's folder or below it. Case is ignored; `prefix` comes from
// StrayComponentPrefix and must not be empty.
bool IsStrayComponent(std::wstring_view prefix, std::wstring_view exe_name,
                      std::wstring_view image_path);

// Appends one chunk read from the child's output, taken as NUL-terminated text
// (a chunk holding a NUL byte is cut there).
void AppendCaptureChunk(std::string& output, const char* bytes, std::size_t count);

}  // namespace norvane::process
