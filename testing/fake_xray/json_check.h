#pragma once
// A strict JSON well-formedness check (RFC 8259: one value, optional surrounding
// white space, no comments, no trailing commas). Iterative, so nesting depth
// cannot exhaust the stack.

#include <string_view>

namespace norvane::fake_xray {

bool IsWellFormedJson(std::string_view text);

}  // namespace norvane::fake_xray
