// The journal files under Wine: written whole, replaced whole, read back, removed,
// in the user's and in the service's place (an administrators-only folder).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/recovery/journal_store.h"
#include "engine/win32/private_folder_win.h"

namespace norvane::recovery {
namespace {

TEST(FileJournalStore, WritesReplacesReadsAndRemovesInBothPlaces) {
  for (const JournalLocation location : {JournalLocation::kUser, JournalLocation::kService}) {
    SetJournalLocation(location);
    JournalStore& store = VpnJournalStore();
    store.Remove();
    EXPECT_FALSE(store.Read());
    if (location == JournalLocation::kService) {
      EXPECT_EQ(::GetFileAttributesW(L"C:\\ProgramData\\Norvane\\state"), INVALID_FILE_ATTRIBUTES);  // reads make none
    }
    SessionJournal journal;
    journal.server_route = "198.51.100.1";
    ASSERT_TRUE(store.Write(FormatJournal(journal)));
    journal.default_route = true;
    ASSERT_TRUE(store.Write(FormatJournal(journal)));
    if (location == JournalLocation::kService) {
      EXPECT_TRUE(win32::IsPrivateFolder(L"C:\\ProgramData\\Norvane\\state"));
    }
    const std::optional<std::string> text = store.Read();
    ASSERT_TRUE(text);
    EXPECT_EQ(ParseJournal(*text).journal, journal);
    store.Remove();
    EXPECT_FALSE(store.Read());
    EXPECT_FALSE(ProxyJournalStore().Read());  // a file of its own
  }
  SetJournalLocation(JournalLocation::kUser);
  // The last journal took its folder along.
  EXPECT_EQ(::GetFileAttributesW(L"C:\\ProgramData\\Norvane\\state"), INVALID_FILE_ATTRIBUTES);
  // The tunnel log's tests expect C:\ProgramData\Norvane to be theirs alone.
  ::RemoveDirectoryW(L"C:\\ProgramData\\Norvane");
}

}  // namespace
}  // namespace norvane::recovery
