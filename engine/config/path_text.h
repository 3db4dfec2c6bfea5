#pragma once
// Small text operations on paths that need no file system.

#include <string>
#include <string_view>

namespace norvane::config {

// The part after the last "\" or "/"; the whole text when it has neither. Case and
// extension are kept.
std::string BasenameExe(std::string_view path);

}  // namespace norvane::config
