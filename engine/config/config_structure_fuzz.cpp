// Any bytes as a configuration: the structural reader returns without crash, hang or
// out-of-bounds access, its offsets lie inside the text, and whatever parsed keeps
// parsing once our SOCKS inbound is put in, with that inbound the usable one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/config/config_structure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norvane::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ConfigStructure structure = ReadConfigStructure(text);
  if (!structure.parsed) {
    if (structure.error.empty() || !structure.inbounds.empty()) __builtin_trap();
    return 0;
  }
  for (const NumberSpan& span : structure.inbound_ports) {
    if (span.offset + span.length > size || span.length == 0) __builtin_trap();
    const char first = text[span.offset];
    if (first != '-' && (first < '0' || first > '9')) __builtin_trap();
  }
  if (structure.inbounds_open != kNoOffset && (structure.inbounds_open > size || text[structure.inbounds_open - 1] != '[')) {
    __builtin_trap();
  }
  if (structure.root_close == kNoOffset || structure.root_close >= size || text[structure.root_close] != '}') {
    __builtin_trap();
  }
  for (const ListenRules rules : {ListenRules::kAsWritten, ListenRules::kVpnRewrite}) {
    const ConfigSummary summary = Summarize(structure, rules);
    if (summary.socks && summary.socks->port == 0) __builtin_trap();
    if (!summary.socks && summary.no_socks_reason.empty()) __builtin_trap();
    if (IsLoopbackHost(summary.server_host)) __builtin_trap();
  }

  const auto insertion = OwnSocksInsertion(structure, 20999);
  if (!insertion || insertion->offset > size) __builtin_trap();
  std::string with(text);
  with.insert(insertion->offset, insertion->text);
  const ConfigSummary after = SummarizeConfig(with);
  if (!after.parsed || !after.socks) __builtin_trap();
  // Ours, unless the text already had a usable one that comes first or is preferred.
  const ConfigSummary before = Summarize(structure, ListenRules::kAsWritten);
  if (!before.socks && (after.socks->port != 20999 || after.socks->tag != kOwnSocksTag)) __builtin_trap();
  return 0;
}
