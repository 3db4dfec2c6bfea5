#pragma once
// The configurations of this folder with what the engine must find in each
// (expected.tsv), and the 16 MiB case made from one of them.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace norvane::testing {

struct CorpusEntry {
  std::string file;
  std::string text;
  std::string server;
  std::optional<std::uint16_t> socks;  // nothing: the engine adds an inbound of its own
  // Run by the simulated host with a real core, in VPN mode and in proxy mode.
  bool vpn_end_to_end = false;
  bool proxy_end_to_end = false;
};

inline std::string ReadCorpusFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every entry of expected.tsv in `folder`; empty when it cannot be read.
inline std::vector<CorpusEntry> LoadCorpus(const std::filesystem::path& folder) {
  std::vector<CorpusEntry> entries;
  std::istringstream lines(ReadCorpusFile(folder / "expected.tsv"));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
    if (fields.size() < 3) continue;
    CorpusEntry entry;
    entry.file = fields[0];
    entry.text = ReadCorpusFile(folder / fields[0]);
    entry.server = fields[1];
    if (fields[2] != "none") entry.socks = static_cast<std::uint16_t>(std::stoul(fields[2]));
    const std::string runs = fields.size() > 3 ? fields[3] : "";
    entry.vpn_end_to_end = runs == "e2e" || runs == "e2e-both";
    entry.proxy_end_to_end = runs == "e2e-proxy" || runs == "e2e-both";
    entries.push_back(std::move(entry));
  }
  return entries;
}

// `base` with routing rules added after its first "rules": [" until it holds
// `bytes`: what its expectations say holds for this one too.
inline std::string Inflated(const std::string& base, std::size_t bytes) {
  const std::size_t rules = base.find("\"rules\": [");
  if (rules == std::string::npos) return base;
  const std::size_t at = rules + 10;
  std::string added;
  added.reserve(bytes);
  char rule[160];
  for (int i = 0; base.size() + added.size() < bytes; ++i) {
    const int n = std::snprintf(rule, sizeof rule,
                                "\n      {\"type\": \"field\", \"domain\": [\"domain:site%07d.example\"], "
                                "\"outboundTag\": \"%s\"},",
                                i, i % 3 == 0 ? "block" : "direct");
    added.append(rule, static_cast<std::size_t>(n));
  }
  std::string out = base;
  out.insert(at, added);
  return out;
}

inline constexpr char kInflatedCorpusFile[] = "tag_first_socks_then_http.json";

}  // namespace norvane::testing
