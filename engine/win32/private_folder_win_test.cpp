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
#include <tuple>
#include <vector>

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

// One entry of an access list, copied out of its descriptor.
struct AccessEntry {
  BYTE type = 0;
  BYTE flags = 0;
  DWORD mask = 0;
  std::vector<BYTE> sid;
  bool Names(WELL_KNOWN_SID_TYPE who) const {
    return ::IsWellKnownSid(const_cast<BYTE*>(sid.data()), who) != FALSE;
  }
};

// The entries of the access list that `sddl` describes, which must be present
// and protected from inheritance.
void ReadProtectedAccessList(const wchar_t* sddl, std::vector<AccessEntry>* entries) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &raw, nullptr));
  const ScopedLocalMemory descriptor(raw);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(raw, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw_ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &raw_ace));
    const auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw_ace);
    auto* sid = reinterpret_cast<BYTE*>(const_cast<DWORD*>(&ace->SidStart));
    entries->push_back({ace->Header.AceType, ace->Header.AceFlags, ace->Mask,
                        std::vector<BYTE>(sid, sid + ::GetLengthSid(sid))});
  }
}

TEST(PrivateFolderList, OnlySystemAndAdministratorsNothingInherited) {
  std::vector<AccessEntry> entries;
  ASSERT_NO_FATAL_FAILURE(ReadProtectedAccessList(kPrivateFolderSddl, &entries));
  ASSERT_EQ(entries.size(), 2u);
  const WELL_KNOWN_SID_TYPE expected[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid};
  for (DWORD i = 0; i < 2; ++i) {
    const AccessEntry& ace = entries[i];
    EXPECT_EQ(ace.type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace.flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    EXPECT_EQ(ace.mask, static_cast<DWORD>(FILE_ALL_ACCESS));
    EXPECT_TRUE(ace.Names(expected[i]));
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


// The log folders' lists, entry by entry: users may list the program folder, and
// create files in "logs" that they can read and append to, nothing more; no user
// entry carries a right to delete, rename, write over or re-permit anything.
TEST(LogFolderLists, UsersCreateAndAppendOnly) {
  // The same bits mean different rights on folders and files (2: add a file /
  // write data; 4: add a folder / append data).
  const DWORD common = DELETE | WRITE_DAC | WRITE_OWNER | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA;
  const DWORD forbidden_on_folder = common | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD;
  const DWORD forbidden_on_files = common | FILE_WRITE_DATA;
  const struct {
    const wchar_t* sddl;
    std::vector<std::tuple<WELL_KNOWN_SID_TYPE, BYTE, DWORD>> entries;  // who, inheritance, rights
  } cases[] = {
      {kProgramFolderSddl,
       {{WinLocalSystemSid, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS},
        {WinBuiltinAdministratorsSid, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS},
        {WinBuiltinUsersSid, 0, FILE_GENERIC_READ | FILE_TRAVERSE}}},
      {kLogFolderSddl,
       {{WinLocalSystemSid, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS},
        {WinBuiltinAdministratorsSid, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS},
        {WinBuiltinUsersSid, 0, FILE_GENERIC_READ | FILE_TRAVERSE | FILE_ADD_FILE},
        {WinBuiltinUsersSid, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, FILE_GENERIC_READ | FILE_APPEND_DATA},
        {WinCreatorOwnerRightsSid, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE, FILE_GENERIC_READ | FILE_APPEND_DATA}}},
  };
  for (const auto& c : cases) {
    std::vector<AccessEntry> entries;
    ASSERT_NO_FATAL_FAILURE(ReadProtectedAccessList(c.sddl, &entries));
    ASSERT_EQ(entries.size(), c.entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const AccessEntry& ace = entries[i];
      const auto& [who, inheritance, rights] = c.entries[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(ace.type, ACCESS_ALLOWED_ACE_TYPE);
      EXPECT_TRUE(ace.Names(who));
      EXPECT_EQ(ace.flags, inheritance);
      EXPECT_EQ(ace.mask, rights);
      if (who != WinLocalSystemSid && who != WinBuiltinAdministratorsSid) {
        EXPECT_EQ(ace.mask & ((inheritance & INHERIT_ONLY_ACE) != 0 ? forbidden_on_files : forbidden_on_folder), 0u);
      }
    }
  }
}

TEST_F(PrivateFolder, LogFoldersAreMadeKeptOrReplacedAndAppendsWork) {
  const fs::path logs = root_ / L"logs";
  // A plain folder made the ordinary way is one of ours (Wine shows our account as
  // its owner): kept, its list put on.
  fs::create_directories(logs);
  std::ofstream(logs / L"tunnel.log") << "old line\n";
  EXPECT_TRUE(SecureLogFolders(root_.wstring()).empty());
  EXPECT_TRUE(fs::exists(logs / L"tunnel.log"));

  // A file where the folder belongs is moved aside and replaced, with a line.
  fs::remove_all(logs);
  std::ofstream(logs) << "x";
  const std::vector<std::string> lines = SecureLogFolders(root_.wstring());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("WARNING: folder ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("was not ours (not a plain directory); moved aside to "), std::string::npos) << lines[0];
  EXPECT_TRUE(fs::is_directory(logs));

  // The plugin's way of writing: create or open for append (and read, for the
  // lock), never for writing over.
  for (int i = 0; i < 2; ++i) {
    win32::UniqueHandle file(::CreateFileW((logs / L"tunnel.log").c_str(), FILE_READ_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file);
    OVERLAPPED lock_byte{};
    lock_byte.Offset = 0xFFFFFFFFu;
    lock_byte.OffsetHigh = 0x7FFFFFFFu;
    EXPECT_TRUE(::LockFileEx(file.Get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &lock_byte));
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(file.Get(), "line\n", 5, &written, nullptr));
    ::UnlockFileEx(file.Get(), 0, 1, 0, &lock_byte);
  }
  EXPECT_EQ(fs::file_size(logs / L"tunnel.log"), 10u);
  // What Wine enforces of the list: it keeps none of its own (one Unix account
  // runs everything), so a delete by "a user" cannot be shown here; the list
  // above is what Windows enforces.
}

}  // namespace
}  // namespace norvane::win32
