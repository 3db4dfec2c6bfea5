#include "engine/win32/folder_trust.h"

#include <gtest/gtest.h>

namespace norvane::win32 {
namespace {

TEST(FolderDistrust, OnlyOurAccountsMayOwnOrBeAllowed) {
  const AccessEntry system{true, Principal::kSystem};
  const AccessEntry admins{true, Principal::kAdministrators};
  const AccessEntry self{true, Principal::kSelf};
  const AccessEntry other{true, Principal::kOther};
  const AccessEntry deny_other{false, Principal::kOther};
  const struct {
    const char* what;
    FolderFacts folder;
    bool check_list;
    std::string distrust;
  } cases[] = {
      {"as we create it", {true, false, Principal::kAdministrators, true, {system, admins}}, true, ""},
      {"as Wine shows it", {true, false, Principal::kSelf, true, {system, self}}, true, ""},
      {"owned by SYSTEM, denying others", {true, false, Principal::kSystem, true, {system, deny_other}}, true, ""},
      {"others may read (the inherited list)",
       {true, false, Principal::kAdministrators, true, {system, admins, other}}, true,
       "grants access to another account"},
      {"no list at all", {true, false, Principal::kSystem, false, {}}, true, "no access list (full access for everyone)"},
      {"another owner", {true, false, Principal::kOther, true, {system, admins}}, true, "owned by another account"},
      {"a reparse point", {true, true, Principal::kSystem, true, {system}}, true, "not a plain directory"},
      {"a file", {false, false, Principal::kSystem, true, {system}}, true, "not a plain directory"},
      {"a parent others may read", {true, false, Principal::kSystem, true, {system, other}}, false, ""},
      {"a parent of another owner", {true, false, Principal::kOther, true, {system}}, false, "owned by another account"},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderDistrust(c.folder, c.check_list), c.distrust) << c.what;
}

}  // namespace
}  // namespace norvane::win32
