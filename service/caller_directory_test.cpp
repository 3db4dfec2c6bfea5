/*
 * Checks the caller-directory test with a table of image paths against one install directory, and
 * checks DirectoryOf's cuts on mixed separators and on names without one.
 */
#include "service/caller_directory.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane::service {
namespace {

struct PlaceCase {
  const wchar_t* image;
  CallerPlace expected;
};

TEST(PlaceOfCaller, OnlyTheInstallDirectoryItselfIsServed) {
  const std::wstring install = L"C:\\Program Files\\Norvane";
  // Case may differ freely. A sub-folder, the parent, a longer or shorter name, forward slashes
  // against a backslash install path, another drive and separator-less paths are all refused.
  const PlaceCase cases[] = {
      {L"C:\\Program Files\\Norvane\\norvane.exe", CallerPlace::kInstallDirectory},
      {L"c:\\PROGRAM FILES\\norvane\\NORVANE.EXE", CallerPlace::kInstallDirectory},
      {L"C:\\Program Files\\Norvane\\xray\\norvane.exe", CallerPlace::kOutside},
      {L"C:\\Program Files\\norvane.exe", CallerPlace::kOutside},
      {L"C:\\Program Files\\Norvane2\\norvane.exe", CallerPlace::kOutside},
      {L"C:\\Program Files\\Norvan\\norvane.exe", CallerPlace::kOutside},
      {L"C:/Program Files/Norvane/norvane.exe", CallerPlace::kOutside},
      {L"D:\\Other\\norvane.exe", CallerPlace::kOutside},
      {L"norvane.exe", CallerPlace::kMalformedPath},
      {L"", CallerPlace::kMalformedPath},
  };
  for (const PlaceCase& c : cases) {
    EXPECT_EQ(PlaceOfCaller(c.image, install), c.expected) << ::testing::PrintToString(std::wstring(c.image));
  }
}

// Either separator may end the directory, but separators inside it are compared as written, so
// C:\App never matches C:/App.
TEST(PlaceOfCaller, EitherSeparatorEndsTheDirectory) {
  EXPECT_EQ(PlaceOfCaller(L"C:/App/norvane.exe", L"C:/App"), CallerPlace::kInstallDirectory);
  EXPECT_EQ(PlaceOfCaller(L"C:\\App/norvane.exe", L"C:\\App"), CallerPlace::kInstallDirectory);
  EXPECT_EQ(PlaceOfCaller(L"C:\\App\\norvane.exe", L"C:/App"), CallerPlace::kOutside);
}

TEST(DirectoryOf, CutsAtTheLastSeparator) {
  EXPECT_EQ(DirectoryOf(L"C:\\App\\NorvaneTunnel.exe"), L"C:\\App");
  EXPECT_EQ(DirectoryOf(L"C:\\App/sub\\x.exe"), L"C:\\App/sub");
  EXPECT_EQ(DirectoryOf(L"Z:/a/b"), L"Z:/a");
  EXPECT_EQ(DirectoryOf(L"NorvaneTunnel.exe"), L"");
  // A separator at index 0 leaves an empty directory, the same result as having no separator at
  // all.
  EXPECT_EQ(DirectoryOf(L"\\x"), L"");
}

}  // namespace
}  // namespace norvane::service
