/*
 * Exercises the journal text format and its parser: round trips of full VPN, full proxy and
 * default journals, rejection of every truncation and every single-bit flip, rejection of
 * well-sealed but malformed bodies with their exact problem strings, strict IPv6 parsing with
 * canonical output, the size bounds, and JournalWriter's write-before-each-change behaviour
 * against an in-memory store.
 */
#include "engine/recovery/session_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/log/memory_sink.h"
#include "engine/recovery/ipv6_address.h"
#include "engine/recovery/journal_store.h"

namespace norvane::recovery {
namespace {

// Sets every VPN field, so each VPN line kind appears in the formatted text.
SessionJournal FullVpn() {
  SessionJournal j;
  j.mode = SessionJournal::Mode::kVpn;
  j.gateway = "192.168.50.1";
  j.server_route = "198.51.100.1";
  j.host_routes = {"203.0.113.20", "203.0.113.21"};
  j.dns_routes = j.firewall_rule = j.default_route = j.adapter_dns = true;
  j.server_route6 = "2001:db8:5100::1";
  j.server_route6_if = 12;
  j.ipv6_default_route = true;
  return j;
}

SessionJournal FullProxy() {
  SessionJournal j;
  j.mode = SessionJournal::Mode::kProxy;
  j.proxy_server_set = L"socks=localhost:10807";
  // Covers a flag option, a text holding non-ASCII units, a null text and an empty text, and
  // repeats option number 2 to show that duplicates round-trip. The fields are option, is_text,
  // flags, text.
  j.saved_proxy = {{1, false, 3, std::nullopt},
                   {2, true, 0, std::wstring(L"http=corp.example:8080;https=\x00e9t\x00e9:1")},
                   {3, true, 0, std::nullopt},
                   {2, true, 0, std::wstring()}};
  return j;
}

TEST(SessionJournal, RoundTrips) {
  // The default journal is VPN mode with nothing set, so its text is only the header, the mode
  // line and the check line.
  for (const SessionJournal& j : {FullVpn(), FullProxy(), SessionJournal{}}) {
    const std::string text = FormatJournal(j);
    const JournalParse parsed = ParseJournal(text);
    ASSERT_TRUE(parsed.journal) << parsed.problem << "\n" << text;
    EXPECT_EQ(*parsed.journal, j);
  }
}

TEST(SessionJournal, EveryTruncationAndEveryFlippedByteIsDamaged) {
  for (const SessionJournal& j : {FullVpn(), FullProxy()}) {
    const std::string text = FormatJournal(j);
    // Every proper prefix, including the empty text, fails: either the final line feed is missing
    // or the check line no longer matches.
    for (std::size_t length = 0; length < text.size(); ++length) {
      EXPECT_FALSE(ParseJournal(text.substr(0, length)).journal) << "length " << length;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
      std::string damaged = text;
      // Flipping the low bit changes a byte in the body, which alters the checksum, or a byte in
      // the check line, which spoils its key or digits; both must be caught.
      damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
      EXPECT_FALSE(ParseJournal(damaged).journal) << "byte " << i;
    }
  }
}

// Bodies that carry a valid check line but are not journals of ours.
TEST(SessionJournal, WellSealedButMalformedBodiesAreDamaged) {
  // Each body is sealed with a correct check line so that the failure comes from the line parser,
  // and the problem string must match exactly.
  const struct {
    const char* body;
    const char* problem;
  } cases[] = {
      {"norvane-journal 2\nmode vpn\n", "unknown header"},
      {"norvane-journal 1\n", "no mode"},
      {"norvane-journal 1\nmode tun\n", "unknown mode"},
      {"norvane-journal 1\nserver-route 1.2.3.4\n", "no mode"},
      {"norvane-journal 1\nmode vpn\nserver-route 1.2.3.4 & del C:\\x\n", "bad server-route"},
      {"norvane-journal 1\nmode vpn\nserver-route 0.0.0.0\n", "bad server-route"},
      {"norvane-journal 1\nmode vpn\nhost-route 256.1.1.1\n", "bad host-route"},
      {"norvane-journal 1\nmode vpn\nhost-route 01.2.3.4\n", "bad host-route"},
      {"norvane-journal 1\nmode vpn\nhost-route 1.2.3\n", "bad host-route"},
      {"norvane-journal 1\nmode vpn\ngateway 1.2.3.4\ngateway 1.2.3.5\n", "bad gateway"},
      {"norvane-journal 1\nmode vpn\ndns-routes\ndns-routes\n", "bad dns-routes"},
      {"norvane-journal 1\nmode vpn\ndefault-route yes\n", "bad default-route"},
      {"norvane-journal 1\nmode vpn\nproxy-set =\n", "bad proxy-set"},
      {"norvane-journal 1\nmode proxy\nproxy-set =\nadapter-dns\n", "bad adapter-dns"},
      {"norvane-journal 1\nmode proxy\n", "no proxy-set"},
      {"norvane-journal 1\nmode proxy\nproxy-set =00g1\n", "bad proxy-set"},
      {"norvane-journal 1\nmode proxy\nproxy-set =\nsaved text 2 =123\n", "bad saved text"},
      {"norvane-journal 1\nmode proxy\nproxy-set =\nsaved flags 1 4294967296\n", "bad saved flags"},
      {"norvane-journal 1\nmode proxy\nproxy-set =\nsaved blob 1 2\n", "bad saved kind"},
      {"norvane-journal 1\nmode vpn\nserver-route6 2001:DB8::1 12\n", "bad server-route6"},  // not canonical
      {"norvane-journal 1\nmode vpn\nserver-route6 fe80::1 12\n", "bad server-route6"},
      {"norvane-journal 1\nmode vpn\nserver-route6 :: 12\n", "bad server-route6"},
      {"norvane-journal 1\nmode vpn\nserver-route6 2001:db8::1 0\n", "bad server-route6"},
      {"norvane-journal 1\nmode vpn\nserver-route6 2001:db8::1 12 & del x\n", "bad server-route6"},
      {"norvane-journal 1\nmode vpn\nserver-route6 2001:db8::1\n", "bad server-route6"},
      {"norvane-journal 1\nmode proxy\nproxy-set =\nipv6-default-route\n", "bad ipv6-default-route"},
      {"norvane-journal 1\nmode vpn\n\n", "unknown line"},
      {"norvane-journal 1\r\nmode vpn\r\n", "unknown header"},
  };
  for (const auto& c : cases) {
    const JournalParse parsed = ParseJournal(SealJournal(c.body));
    EXPECT_FALSE(parsed.journal) << c.body;
    EXPECT_EQ(parsed.problem, c.problem) << c.body;
  }
}

// Canonical text only, so that what the journal carries is exactly what a route
// command was given.
TEST(Ipv6Address, ParsesStrictlyAndFormatsCanonically) {
  const struct {
    const char* text;
    // The table covers compression choice (first of equal zero runs, longest run), case folding,
    // embedded IPv4, and refused forms such as zone suffixes, brackets and wrong group counts.
    const char* canonical;  // null: refused
  } cases[] = {
      {"2001:db8::1", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // the first of two equal runs
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},       // the longer run
      {"2001:db8:1:2:3:4:5:0", "2001:db8:1:2:3:4:5:0"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"::ffff:192.0.2.1", "::ffff:c000:201"},
      {"fd8e:5a3c:41d7:85::2", "fd8e:5a3c:41d7:85::2"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {"12345::1", nullptr},
      {"fe80::1%12", nullptr},
      {"[2001:db8::1]", nullptr},
      {"2001:db8::g", nullptr},
      {":1", nullptr},
      {"1:", nullptr},
      {"::1.2.3", nullptr},
      {"1.2.3.4", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseIpv6(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(Ipv6ToText(*parsed), c.canonical) << c.text;
    }
  }
  // IsJournalAddress6 is stricter than ParseIpv6: it also refuses non-canonical spellings and the
  // unspecified, loopback, multicast and link-local addresses listed here.
  EXPECT_TRUE(IsJournalAddress6("2001:db8::1"));
  for (const char* refused : {"2001:DB8::1", "::", "::1", "ff02::1", "fe80::1", "2001:db8:0::1", "1.2.3.4"}) {
    EXPECT_FALSE(IsJournalAddress6(refused)) << refused;
  }
}

TEST(SessionJournal, SizesAreBounded) {
  SessionJournal many = FullVpn();
  // Exactly kMaxHostRoutes routes parse; the one added next must be refused by the count check.
  many.host_routes.assign(kMaxHostRoutes, "10.1.2.3");
  EXPECT_TRUE(ParseJournal(FormatJournal(many)).journal);
  many.host_routes.push_back("10.1.2.4");
  EXPECT_EQ(ParseJournal(FormatJournal(many)).problem, "bad host-route");
  // A text one byte over the limit is refused on size before any other check, even though its
  // content would fail anyway.
  EXPECT_EQ(ParseJournal(std::string(kMaxJournalBytes + 1, '\n')).problem, "too large");
}

TEST(JournalWriter, WritesBeforeEachChangeAndRemovesOnFinish) {
  log::ScopedMemorySink sink;
  MemoryJournalStore store;
  JournalWriter writer(store);
  // Record before Begin returns false and writes nothing to the store.
  EXPECT_FALSE(writer.Record([](SessionJournal& j) { j.dns_routes = true; }));  // nothing begun
  EXPECT_EQ(store.Writes(), 0);
  ASSERT_TRUE(writer.Begin(SessionJournal::Mode::kVpn));
  ASSERT_TRUE(writer.Record([](SessionJournal& j) { j.server_route = "198.51.100.1"; }));
  // Each successful Record writes the whole journal at once, so the store parses back with the new
  // field already present.
  EXPECT_EQ(store.Parsed()->server_route, "198.51.100.1");
  // From here every write fails, and each Record reports false.
  store.FailWrites(true);
  EXPECT_FALSE(writer.Record([](SessionJournal& j) { j.dns_routes = true; }));
  EXPECT_FALSE(writer.Record([](SessionJournal& j) { j.default_route = true; }));
  EXPECT_THAT(sink->TakeTunnelLines(),
              testing::ElementsAre("WARNING: recovery: session journal could not be written"));  // once
  EXPECT_FALSE(store.Parsed()->dns_routes);  // the last good version stays
  // Finish removes the journal, so a later start finds nothing to recover.
  writer.Finish();
  EXPECT_FALSE(store.Read());
}

}  // namespace
}  // namespace norvane::recovery
