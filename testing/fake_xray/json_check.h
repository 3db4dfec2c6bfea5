#pragma once
// A strict JSON well-formedness check (RFC 8259: one value, optional surrounding
// white space, no comments, no trailing commas). Iterative, so nesting depth
// cannot exhaust the stack.

#include <string>
#include <string_view>

namespace norvane::fake_xray {

bool IsWellFormedJson(std::string_view text);

// The text the real core's configuration reader hands its JSON decoder: line
// comments ("#" or "//", up to the line end) and block comments ("/* */") outside
// quoted strings are gone.
std::string DropComments(std::string_view text);

}  // namespace norvane::fake_xray
