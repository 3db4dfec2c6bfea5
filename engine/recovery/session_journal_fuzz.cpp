// The journal file is read back at every start: a parser that crashes, loops or
// lets anything but a plain address reach a route command would turn a damaged
// file into a failed start or worse. Each input is tried as it is and sealed with
// a valid check line (so the fuzzer reaches the line parser); whatever parses
// must carry only well-formed addresses and survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/recovery/ipv6_address.h"
#include "engine/recovery/session_journal.h"

namespace {

using norvane::recovery::FormatJournal;
using norvane::recovery::IsJournalAddress;
using norvane::recovery::ParseJournal;
using norvane::recovery::SessionJournal;

void Check(const std::string& text) {
  const auto parsed = ParseJournal(text);
  if (!parsed.journal) return;
  const SessionJournal& journal = *parsed.journal;
  for (const std::string& address : journal.host_routes) {
    if (!IsJournalAddress(address)) std::abort();
  }
  if (!journal.server_route.empty() && !IsJournalAddress(journal.server_route)) std::abort();
  if (!journal.gateway.empty() && !IsJournalAddress(journal.gateway)) std::abort();
  if (!journal.server_route6.empty() &&
      (!norvane::recovery::IsJournalAddress6(journal.server_route6) || journal.server_route6_if == 0)) {
    std::abort();
  }
  const auto again = ParseJournal(FormatJournal(journal));
  if (!again.journal || !(*again.journal == journal)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // An IPv6 text that parses formats to text that parses to the same address.
  if (const auto address = norvane::recovery::ParseIpv6(text)) {
    if (norvane::recovery::ParseIpv6(norvane::recovery::Ipv6ToText(*address)) != address) std::abort();
  }
  Check(text);
  Check(norvane::recovery::SealJournal("norvane-journal 1\n" + text));
  return 0;
}
