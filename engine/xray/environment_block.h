#pragma once
// An environment block for a child of its own: ours with one variable set, so a
// variable meant for one child never changes what other threads' children inherit.

#include <string>
#include <string_view>

namespace norvane::xray {

// `block` is an environment as GetEnvironmentStringsW gives it: "name=value" entries,
// each ended by a NUL, and one more NUL at the end (entries whose name begins with
// "=" included). Returns it with `name` set to `value`: an entry of that name (case
// ignored) is replaced, otherwise the new one goes where the sorted order Windows
// keeps puts it (names compared without case).
std::wstring EnvironmentBlockWith(std::wstring_view block, std::wstring_view name, std::wstring_view value);

}  // namespace norvane::xray
