#pragma once
// The directory test behind the pipe's caller check, kept free of Win32 so it is
// tested natively.

#include <string>
#include <string_view>

namespace norvane::service {

// The path up to, not including, its last backslash or slash; empty when it has
// neither.
std::wstring DirectoryOf(std::wstring_view path);

enum class CallerPlace {
  kInstallDirectory,  // served
  kMalformedPath,     // the image path has no separator
  kOutside,           // any other directory, including sub- and parent folders
};

// Compares the caller's directory with the install directory after lower-casing
// both character by character; separators and links are taken as written.
CallerPlace PlaceOfCaller(std::wstring_view caller_image_path, std::wstring_view install_directory);

}  // namespace norvane::service
