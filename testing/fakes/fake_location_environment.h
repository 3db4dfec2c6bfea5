/*
 * A location environment for tests whose file system is the entries map alone. A path matches only
 * by exact string, so case, separators and trailing slashes must equal the searched text. Every
 * unlisted path does not exist, and the four directory queries return the public fields.
 */
#pragma once
// A file system of explicit entries for the component searches; anything else
// does not exist.

#include <map>
#include <string>

#include "engine/xray/component_location.h"

namespace norvane::testing {

enum class Kind { kFile, kDirectory, kDenied };

// A denied entry answers every query with an error.
class FakeEnvironment : public xray::LocationEnvironment {
 public:
  // Denied entries can only be added here directly; File and Dir cover the other two kinds.
  std::map<std::wstring, Kind> entries;
  std::wstring current = L"C:\\work\\app";
  std::wstring exe = L"C:\\Program Files\\Norvane";
  std::wstring app_data = L"C:\\Users\\u\\AppData\\Roaming";
  std::wstring program_files = L"C:\\Program Files";

  void File(const std::wstring& path) { entries[path] = Kind::kFile; }
  void Dir(const std::wstring& path) { entries[path] = Kind::kDirectory; }

  xray::PathQuery Exists(const std::wstring& path) override {
    auto it = entries.find(path);
    if (it == entries.end()) return xray::PathQuery::kNo;
    return it->second == Kind::kDenied ? xray::PathQuery::kError : xray::PathQuery::kYes;
  }
  // A directory exists but is not a regular file; a denied entry is an error in both queries.
  xray::PathQuery IsRegularFile(const std::wstring& path) override {
    auto it = entries.find(path);
    if (it == entries.end()) return xray::PathQuery::kNo;
    if (it->second == Kind::kDenied) return xray::PathQuery::kError;
    return it->second == Kind::kFile ? xray::PathQuery::kYes : xray::PathQuery::kNo;
  }
  std::wstring CurrentDirectory() override { return current; }
  std::wstring ExecutableDirectory() override { return exe; }
  std::wstring AppDataDirectory() override { return app_data; }
  std::wstring ProgramFilesDirectory() override { return program_files; }
  // Each wide character is cut to one byte.
  std::string Narrow(const std::wstring& path) override {
    return std::string(path.begin(), path.end());  // test paths are ASCII
  }
};

}  // namespace norvane::testing
