/*
 * Declares every text search the configuration code runs, as constant step arrays for the matcher.
 * A MatchPattern pairs a head sequence with a tail sequence and a maximum gap between them; a
 * pattern written without a gap corresponds to the lazy unbounded [\s\S]*? of its regex. Each
 * array of patterns lists its alternatives in the order they are tried, and its user takes the
 * first that matches. The metadata patterns have only a head, an unbounded gap and a final flag of
 * true, which the section comment marks as case-insensitive; kListenLoopback has false.
 */
#pragma once
// The value searches over configuration text, in the matcher's terms. Each comment
// gives the regular expression (ECMAScript) whose first match the pattern returns.

#include "engine/config/text_match.h"

namespace norvane::config::patterns {

// These tails are shared by several patterns. Quoted captures a non-empty run without quotes, as
// ([^"]+) does.
inline constexpr MatchStep kAddressTail[] = {Literal("\"address\""), Colon(), Quoted()};
inline constexpr MatchStep kEndpointTail[] = {Literal("\"endpoint\""), Colon(), Quoted()};
inline constexpr MatchStep kPortTail[] = {Literal("\"port\""), Colon(), Digits()};
inline constexpr MatchStep kOutboundsHead[] = {Literal("\"outbounds\"")};
// The alternatives are separated by "|" and stand for the quoted value, as the non-capturing group
// in the regex does.
inline constexpr MatchStep kProxyProtocolHead[] = {
    Literal("\"protocol\""), Colon(), OneOf("vless|vmess|trojan|shadowsocks|hysteria")};
inline constexpr MatchStep kVnextHead[] = {Literal("\"vnext\"")};
inline constexpr MatchStep kServersHead[] = {Literal("\"servers\"")};
inline constexpr MatchStep kWireguardHead[] = {Literal("\"protocol\""), Colon(),
                                               Literal("\"wireguard\"")};
inline constexpr MatchStep kSocksTagHead[] = {Literal("\"tag\""), Colon(),
                                              OneOf("in_proxy|socks-in|socks")};
inline constexpr MatchStep kSocksProtocol[] = {Literal("\"protocol\""), Colon(),
                                               Literal("\"socks\"")};
// These steps are the same as kPortTail's but serve as a head: in the third SOCKS pattern the port
// comes first and the socks protocol must follow within 300 bytes.
inline constexpr MatchStep kPortHead[] = {Literal("\"port\""), Colon(), Digits()};
inline constexpr MatchStep kInProxyTagHead[] = {Literal("\"tag\""), Colon(),
                                                Literal("\"in_proxy\"")};
inline constexpr MatchStep kInboundsHead[] = {Literal("\"inbounds\"")};

// Server address, in the order tried.
inline constexpr MatchPattern kServerAddress[] = {
    // "outbounds"[\s\S]{0,2000}?"address"\s*:\s*"([^"]+)"
    {kOutboundsHead, kAddressTail, 2000},
    // "protocol"\s*:\s*"(?:vless|vmess|trojan|shadowsocks|hysteria)"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)"
    {kProxyProtocolHead, kAddressTail, 1000},
    // "vnext"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)"
    {kVnextHead, kAddressTail, 1000},
    // "servers"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)"
    {kServersHead, kAddressTail, 1000},
    // "protocol"\s*:\s*"wireguard"[\s\S]{0,2000}?"endpoint"\s*:\s*"([^"]+)"
    {kWireguardHead, kEndpointTail, 2000},
};

// SOCKS port of the VPN connect sequence (the plugin's search uses the first two).
inline constexpr MatchPattern kSocksPort[] = {
    // "tag"\s*:\s*"(?:in_proxy|socks-in|socks)"[\s\S]*?"port"\s*:\s*(\d+)
    {kSocksTagHead, kPortTail},
    // "protocol"\s*:\s*"socks"[\s\S]{0,500}?"port"\s*:\s*(\d+)
    {kSocksProtocol, kPortTail, 500},
    // "port"\s*:\s*(\d+)[\s\S]{0,300}?"protocol"\s*:\s*"socks"
    {kPortHead, kSocksProtocol, 300},
};

// SOCKS port of proxy mode.
inline constexpr MatchPattern kProxySocksPort[] = {
    // "tag"\s*:\s*"in_proxy"[\s\S]*?"port"\s*:\s*(\d+)
    {kInProxyTagHead, kPortTail},
    // "protocol"\s*:\s*"socks"[\s\S]*?"port"\s*:\s*(\d+)
    {kSocksProtocol, kPortTail},
    // "inbounds"[\s\S]*?"port"\s*:\s*(\d+)
    {kInboundsHead, kPortTail},
};

// Metadata members, all case-insensitive.
inline constexpr MatchStep kBlockedAppsSteps[] = {Literal("\"__norvane_blocked_apps\""), Colon(),
                                                  Bracketed()};
// Because the capture must be non-empty, an empty panelHost is passed over and a later one is
// taken.
inline constexpr MatchStep kPanelHostSteps[] = {Literal("\"panelHost\""), Colon(), Quoted()};
// Bracketed captures up to the first "]", so an element containing "]" cuts the list short there.
inline constexpr MatchStep kBypassSubnetsSteps[] = {Literal("\"bypassSubnets\""), Colon(),
                                                    Bracketed()};
inline constexpr MatchStep kDirectDomainsSteps[] = {Literal("\"directDomains\""), Colon(),
                                                    Bracketed()};
inline constexpr MatchStep kShareProxyPortsSteps[] = {Literal("\"shareProxyPorts\""), Colon(),
                                                      Bracketed()};
// "__norvane_blocked_apps"\s*:\s*\[([^\]]*)\]
inline constexpr MatchPattern kBlockedApps{kBlockedAppsSteps, {}, kUnboundedGap, true};
// "panelHost"\s*:\s*"([^"]+)"
inline constexpr MatchPattern kPanelHost{kPanelHostSteps, {}, kUnboundedGap, true};
// "bypassSubnets"\s*:\s*\[([^\]]*)\]
inline constexpr MatchPattern kBypassSubnets{kBypassSubnetsSteps, {}, kUnboundedGap, true};
// "directDomains"\s*:\s*\[([^\]]*)\]
inline constexpr MatchPattern kDirectDomains{kDirectDomainsSteps, {}, kUnboundedGap, true};
// "shareProxyPorts"\s*:\s*\[([^\]]*)\]
inline constexpr MatchPattern kShareProxyPorts{kShareProxyPortsSteps, {}, kUnboundedGap, true};

// "listen"\s*:\s*"\[::1\]"
inline constexpr MatchStep kListenLoopbackSteps[] = {Literal("\"listen\""), Colon(),
                                                     Literal("\"[::1]\"")};
// The brackets of the IPv6 loopback are part of the literal, matched as they are written and not
// as a character class.
inline constexpr MatchPattern kListenLoopback{kListenLoopbackSteps, {}, kUnboundedGap, false};

}  // namespace norvane::config::patterns
