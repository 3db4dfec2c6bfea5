// The private folder under Wine. Wine keeps no access list of its own on files: it
// shows (and enforces) the Unix permissions, so a folder made with our list reads
// back as SYSTEM and the running account only, with no entry for everybody. What
// Wine cannot show (another owner, a list that names other accounts exactly) is
// judged by FolderDistrust, tested natively; here we check the list we hand to
// Windows, what Wine then enforces, and that folders another account could have
// prepared are moved aside.
#include "engine/win32/private_folder_win.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "engine/win32/scoped_handle.h"

namespace norvane::win32 {
namespace {

namespace fs = std::filesystem;

std::wstring AccessListSddl(const fs::path& path) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &raw) != ERROR_SUCCESS) {
    return L"(unreadable)";
  }
  const ScopedLocalMemory descriptor(raw);
  wchar_t* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(raw, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                              nullptr)) {
    return L"(unconvertible)";
  }
  std::wstring out = text;
  ::LocalFree(text);
  return out;
}

TEST(PrivateFolderList, OnlySystemAndAdministratorsNothingInherited) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPrivateFolderSddl, SDDL_REVISION_1, &raw, nullptr));
  const ScopedLocalMemory descriptor(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(raw, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr);
  ASSERT_EQ(dacl->AceCount, 2);
  const WELL_KNOWN_SID_TYPE expected[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid};
  for (DWORD i = 0; i < 2; ++i) {
    void* raw_ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &raw_ace));
    const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw_ace);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace->Header.AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(ace->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
    EXPECT_TRUE(::IsWellKnownSid(const_cast<DWORD*>(&ace->SidStart), expected[i]));
  }
}

class PrivateFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(L"C:\\ProgramData") / (L"NorvaneTest" + std::to_wstring(::GetCurrentProcessId()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    folder_ = root_ / L"config";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  int Aside() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(root_)) {
      count += entry.path().filename().wstring().rfind(L"config.untrusted-", 0) == 0;
    }
    return count;
  }
  fs::path root_;
  fs::path folder_;
};

TEST_F(PrivateFolder, CreatedClosedToEverybodyElseAndKept) {
  // A folder made the ordinary way is open to everybody for reading here.
  ASSERT_NE(AccessListSddl(root_).find(L";WD)"), std::wstring::npos) << AccessListSddl(root_);
  std::string problem;
  ASSERT_TRUE(EnsurePrivateFolder(folder_.wstring(), &problem)) << problem;
  EXPECT_TRUE(IsPrivateFolder(folder_.wstring()));
  const std::wstring list = AccessListSddl(folder_);
  EXPECT_EQ(list.find(L";WD)"), std::wstring::npos) << list;
  EXPECT_EQ(list.find(L";BU)"), std::wstring::npos) << list;
  std::ofstream(folder_ / "kept.json") << "{}";
  ASSERT_TRUE(EnsurePrivateFolder(folder_.wstring(), &problem)) << problem;
  EXPECT_TRUE(fs::exists(folder_ / "kept.json"));  // ours: used as it is
  EXPECT_EQ(Aside(), 0);
}

TEST_F(PrivateFolder, FoldersSomebodyElseMayHavePreparedAreMovedAside) {
  const struct {
    const char* what;
    std::function<bool()> prepare;
  } cases[] = {
      {"a folder everybody may read", [&] { return ::CreateDirectoryW(folder_.c_str(), nullptr) != FALSE; }},
      {"a file in its place",
       [&] {
         std::ofstream(folder_) << "x";
         return fs::is_regular_file(folder_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_);
    fs::create_directories(root_);
    ASSERT_TRUE(c.prepare());
    if (fs::is_directory(folder_)) std::ofstream(folder_ / "planted.json") << "{}";
    EXPECT_FALSE(IsPrivateFolder(folder_.wstring()));
    std::string problem;
    ASSERT_TRUE(EnsurePrivateFolder(folder_.wstring(), &problem)) << problem;
    EXPECT_EQ(Aside(), 1);
    EXPECT_TRUE(IsPrivateFolder(folder_.wstring()));
    EXPECT_FALSE(fs::exists(folder_ / "planted.json"));
  }
}

TEST_F(PrivateFolder, NoFolderUnderAParentThatIsNoPlainDirectory) {
  fs::remove_all(root_);
  std::ofstream(root_) << "x";
  std::string problem;
  EXPECT_FALSE(EnsurePrivateFolder(folder_.wstring(), &problem));
  EXPECT_EQ(problem, "parent folder not trustworthy: not a plain directory");
  fs::remove(root_);
}

TEST_F(PrivateFolder, ALinkIsNeverFollowed) {
  fs::create_directories(root_ / L"elsewhere");
  // Wine 8 answers success without making the link.
  if (!::CreateSymbolicLinkW(folder_.c_str(), (root_ / L"elsewhere").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
      ::GetFileAttributesW(folder_.c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "this Wine makes no directory links";
  }
  EXPECT_FALSE(IsPrivateFolder(folder_.wstring()));
  std::string problem;
  ASSERT_TRUE(EnsurePrivateFolder(folder_.wstring(), &problem)) << problem;
  EXPECT_EQ(Aside(), 1);
  EXPECT_TRUE(IsPrivateFolder(folder_.wstring()));
  EXPECT_TRUE(fs::exists(root_ / L"elsewhere"));  // the link went aside, its target stayed
}

}  // namespace
}  // namespace norvane::win32
