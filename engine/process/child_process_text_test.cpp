/*
 * Table tests that pin the path, stray-process and capture helpers, each case tracing one branch
 * such as a drive root, a UNC share, case folding or a NUL inside a chunk.
 */
#include "engine/process/child_process_text.h"

#include <gtest/gtest.h>

#include <string>

namespace norvane::process {
namespace {

TEST(ChildCommandLines, WorkingDirectoryIsTheExecutablesFolder) {
  const struct {
    const char* path;
    const char* folder;
  } cases[] = {
      {"C:\\App\\xray\\tun2socks.exe", "C:\\App\\xray"},
      {"C:\\App Dir/xray/xray.exe", "C:\\App Dir/xray"},
      {"C:\\xray.exe", "C:\\"},
      {"C:/xray.exe", "C:/"},
      {"\\\\server\\share\\xray.exe", "\\\\server\\share"},
      {"xray.exe", ""},
      {"", ""},
  };
  // The path is streamed so that a failure names its row.
  for (const auto& c : cases) EXPECT_EQ(WorkingDirectoryOf(c.path), c.folder) << c.path;
}

TEST(StrayComponents, PrefixIsTheLowerCasedHostFolder) {
  EXPECT_EQ(StrayComponentPrefix(L"C:\\App\\Norvane.exe"), L"c:\\app\\");
  EXPECT_EQ(StrayComponentPrefix(L"C:/App/Sub\\x.exe"), L"c:/app/sub\\");
  EXPECT_EQ(StrayComponentPrefix(L"norvane.exe"), L"");
}

TEST(StrayComponents, OnlyOurComponentNamesInOrBelowTheHostFolder) {
  // The prefix is "c:\app\", so an image must lie in that folder or below it, in any letter case.
  const std::wstring prefix = StrayComponentPrefix(L"C:\\App\\app.exe");
  const struct {
    const wchar_t* name;
    const wchar_t* image;
    bool ended;
  } cases[] = {
      {L"xray.exe", L"C:\\App\\xray\\xray.exe", true},
      {L"tun2socks.exe", L"C:\\App\\xray\\tun2socks.exe", true},
      {L"xray.exe", L"C:\\App\\xray.exe", true},
      {L"XRAY.EXE", L"C:\\APP\\XRAY\\XRAY.EXE", true},
      {L"Tun2Socks.Exe", L"c:\\app\\deep\\er\\Tun2Socks.Exe", true},
      {L"xray.exe", L"D:\\Other\\xray.exe", false},
      {L"xray2.exe", L"C:\\App\\xray\\xray2.exe", false},
      {L"xray.exe.exe", L"C:\\App\\xray\\xray.exe.exe", false},
      {L"app.exe", L"C:\\App\\app.exe", false},
      // A sibling folder sharing the name's beginning is not below the host folder.
      {L"xray.exe", L"C:\\Apple\\xray.exe", false},
      {L"xray.exe", L"C:\\App", false},
      {L"xray.exe", L"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsStrayComponent(prefix, c.name, c.image), c.ended) << c.image;
  }
  // An empty prefix matches nothing, even though every image would start with it.
  EXPECT_FALSE(IsStrayComponent(L"", L"xray.exe", L"C:\\App\\xray.exe"));
}

TEST(CaptureChunks, AppendStopsAtTheFirstNul) {
  std::string out = "a";
  AppendCaptureChunk(out, "bc", 2);
  // "d\0e" with count 3 appends only "d"; the next chunk starts with a NUL and appends nothing.
  AppendCaptureChunk(out, "d\0e", 3);
  AppendCaptureChunk(out, "\0f", 2);
  AppendCaptureChunk(out, "", 0);
  AppendCaptureChunk(out, "g\r\n", 3);
  // Only "bc", "d" and "g\r\n" were added, and line breaks are kept as they are.
  EXPECT_EQ(out, "abcdg\r\n");
}

}  // namespace
}  // namespace norvane::process
