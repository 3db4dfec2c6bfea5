/*
 * Cuts a path at its last backslash or slash, and tells whether a caller's executable lies
 * directly in the install directory by comparing the two directories case-insensitively.
 */
#include "service/caller_directory.h"

#include <cwctype>

namespace norvane::service {

std::wstring DirectoryOf(std::wstring_view path) {
  const std::size_t cut = path.find_last_of(L"\\/");
  if (cut == std::wstring_view::npos) return {};
  return std::wstring(path.substr(0, cut));
}

CallerPlace PlaceOfCaller(std::wstring_view caller_image_path, std::wstring_view install_directory) {
  const std::size_t cut = caller_image_path.find_last_of(L"\\/");
  if (cut == std::wstring_view::npos) return CallerPlace::kMalformedPath;
  const std::wstring_view caller_directory = caller_image_path.substr(0, cut);
  // A length mismatch alone rules out sub-folders, parent folders and near names such as Norvane2.
  if (caller_directory.size() != install_directory.size()) return CallerPlace::kOutside;
  for (std::size_t i = 0; i < caller_directory.size(); ++i) {
    if (std::towlower(static_cast<std::wint_t>(caller_directory[i])) !=
        std::towlower(static_cast<std::wint_t>(install_directory[i]))) {
      return CallerPlace::kOutside;
    }
  }
  return CallerPlace::kInstallDirectory;
}

}  // namespace norvane::service
