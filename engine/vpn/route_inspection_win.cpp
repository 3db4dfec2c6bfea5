// The IP Helper reads behind route inspection: thin, so that the decisions stay in
// portable code. A sized read starts with a buffer that fits a usual machine and
// grows it to the size asked for (ReadSized).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "engine/process/child_process.h"
#include "engine/vpn/bypass_routes.h"
#include "engine/vpn/route_inspection.h"
#include "engine/win32/mib_table.h"

namespace norvane::vpn {
namespace {

// ipconfig answers within a second even under Wine; beyond this it is wedged.
constexpr DWORD kIpconfigTimeoutMs = 10000;

// First buffer sizes for the sized tables: enough for a usual machine, so that
// a read is one call and not a size query plus the call (each is a round of
// kernel queries, under Wine requests to a driver process; the route watchdog
// reads every 2 s). 15 KB is Microsoft's advice for the adapter list.
constexpr ULONG kAdaptersFirstGuess = 16 * 1024;
constexpr ULONG kRoutesFirstGuess = sizeof(MIB_IPFORWARDTABLE) + 63 * sizeof(MIB_IPFORWARDROW);

// Calls `read(data, &size)` into `buffer`, growing it to the size the call asks
// for while it answers `too_small` (a table can grow between two calls); the
// last answer.
template <typename Read>
ULONG ReadSized(std::vector<unsigned char>& buffer, ULONG first_guess, ULONG too_small, Read read) {
  ULONG size = first_guess;
  ULONG result = too_small;
  for (int attempt = 0; attempt < 4 && result == too_small; ++attempt) {
    buffer.assign(size, 0);
    result = read(buffer.data(), &size);
    if (result == too_small && size <= buffer.size()) break;  // no usable size: give up
  }
  return result;
}

class IpHelperTables final : public NetworkTables {
 public:
  std::optional<std::vector<AdapterRow>> Adapters(AdapterListing listing) override {
    const ULONG family = listing == AdapterListing::kIpv4 ? AF_INET : AF_UNSPEC;
    const ULONG flags = listing == AdapterListing::kIpv4
                            ? GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST
                            : GAA_FLAG_INCLUDE_ALL_INTERFACES | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST;
    std::vector<unsigned char> buffer;
    const ULONG result = ReadSized(buffer, kAdaptersFirstGuess, ERROR_BUFFER_OVERFLOW, [&](void* data, ULONG* size) {
      return GetAdaptersAddresses(family, flags, nullptr, static_cast<IP_ADAPTER_ADDRESSES*>(data), size);
    });
    if (result != NO_ERROR) return std::nullopt;
    auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    std::vector<AdapterRow> rows;
    for (const IP_ADAPTER_ADDRESSES* a = first; a != nullptr; a = a->Next) {
      AdapterRow row;
      row.has_friendly_name = a->FriendlyName != nullptr;
      if (row.has_friendly_name) row.friendly_name = a->FriendlyName;
      row.if_index = a->IfIndex;
      for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
        const SOCKADDR* sa = u->Address.lpSockaddr;
        if (sa != nullptr && sa->sa_family == AF_INET) {
          row.ipv4_addresses.push_back(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  TableRead Ipv4Routes(std::vector<RouteRow>& rows) override {
    rows.clear();
    std::vector<unsigned char> buffer;
    const ULONG result = ReadSized(buffer, kRoutesFirstGuess, ERROR_INSUFFICIENT_BUFFER, [](void* data, ULONG* size) {
      return GetIpForwardTable(static_cast<MIB_IPFORWARDTABLE*>(data), size, TRUE);
    });
    if (result == ERROR_INSUFFICIENT_BUFFER) return TableRead::kSizeFailed;
    if (result != NO_ERROR) return TableRead::kFailed;
    auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
    rows.reserve(table->dwNumEntries);
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_IPFORWARDROW& r = table->table[i];
      rows.push_back({r.dwForwardDest, r.dwForwardMask, r.dwForwardNextHop, r.dwForwardIfIndex, r.dwForwardMetric1});
    }
    return TableRead::kOk;
  }

  BestRouteAnswer BestRoute(std::uint32_t destination) override {
    MIB_IPFORWARDROW row{};
    BestRouteAnswer answer;
    answer.error = GetBestRoute(destination, 0, &row);
    if (answer.error == NO_ERROR) {
      answer.row = {row.dwForwardDest, row.dwForwardMask, row.dwForwardNextHop, row.dwForwardIfIndex,
                    row.dwForwardMetric1};
    }
    return answer;
  }

  std::optional<bool> HasIpv6DefaultRoute() override {
    PMIB_IPFORWARD_TABLE2 raw = nullptr;
    if (GetIpForwardTable2(AF_INET6, &raw) != NO_ERROR) return std::nullopt;
    const win32::ScopedMibTable<MIB_IPFORWARD_TABLE2> table(raw);
    if (!table) return std::nullopt;
    bool found = false;
    for (ULONG i = 0; i < table.Get()->NumEntries && !found; ++i) {
      const IP_ADDRESS_PREFIX& prefix = table.Get()->Table[i].DestinationPrefix;
      found = prefix.Prefix.si_family == AF_INET6 && prefix.PrefixLength == 0;
    }
    return found;
  }

  TableRead Ipv6Routes(std::vector<Route6Row>& rows) override {
    rows.clear();
    PMIB_IPFORWARD_TABLE2 raw = nullptr;
    if (GetIpForwardTable2(AF_INET6, &raw) != NO_ERROR) return TableRead::kFailed;
    const win32::ScopedMibTable<MIB_IPFORWARD_TABLE2> table(raw);
    if (!table) return TableRead::kFailed;
    const bool any = std::any_of(table.Get()->Table, table.Get()->Table + table.Get()->NumEntries,
                                 [](const MIB_IPFORWARD_ROW2& r) { return r.DestinationPrefix.Prefix.si_family == AF_INET6; });
    if (!any) return TableRead::kOk;  // no interface metrics to read for nothing
    // Windows chooses by route metric plus interface metric.
    std::map<NET_IFINDEX, ULONG> interface_metric;
    PMIB_IPINTERFACE_TABLE raw_interfaces = nullptr;
    if (GetIpInterfaceTable(AF_INET6, &raw_interfaces) == NO_ERROR) {
      const win32::ScopedMibTable<MIB_IPINTERFACE_TABLE> interfaces(raw_interfaces);
      for (ULONG i = 0; interfaces && i < interfaces.Get()->NumEntries; ++i) {
        interface_metric[interfaces.Get()->Table[i].InterfaceIndex] = interfaces.Get()->Table[i].Metric;
      }
    }
    for (ULONG i = 0; i < table.Get()->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& r = table.Get()->Table[i];
      if (r.DestinationPrefix.Prefix.si_family != AF_INET6) continue;
      Route6Row row;
      std::memcpy(row.prefix.data(), &r.DestinationPrefix.Prefix.Ipv6.sin6_addr, 16);
      row.length = r.DestinationPrefix.PrefixLength;
      if (r.NextHop.si_family == AF_INET6) std::memcpy(row.next_hop.data(), &r.NextHop.Ipv6.sin6_addr, 16);
      row.if_index = r.InterfaceIndex;
      const auto metric = interface_metric.find(r.InterfaceIndex);
      row.metric = r.Metric + (metric == interface_metric.end() ? 0 : metric->second);
      rows.push_back(row);
    }
    return TableRead::kOk;
  }

  std::optional<std::string> Ipv6RouteToolOutput() override {
    std::string output;
    if (process::RunAndCapture(std::string("cmd.exe /C ") + kShowRoutes6Command, output, kIpconfigTimeoutMs) !=
        process::CaptureResult::kDone) {
      return std::nullopt;
    }
    return output;
  }

  // Through the command interpreter as before, but with our bounded capture:
  // _popen waits for ever in a process without a console (the plugin's GUI
  // host), opens a console window there and hands the tool every inheritable
  // handle of the host.
  std::optional<std::string> IpconfigOutput() override {
    std::string output;
    if (process::RunAndCapture("cmd.exe /C ipconfig", output, kIpconfigTimeoutMs) != process::CaptureResult::kDone) {
      return std::nullopt;
    }
    return output;
  }
};

}  // namespace

NetworkTables& SystemNetworkTables() {
  static IpHelperTables tables;  // stateless: safe to share between threads
  return tables;
}

std::wstring Utf8ToWide(const std::string& text) {
  if (text.empty()) return {};
  int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<size_t>(length), L'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), length) <= 0) return {};
  wide.pop_back();
  return wide;
}

std::uint32_t GetTunnelInterfaceIndex() { return GetTunnelInterfaceIndex(SystemNetworkTables()); }
bool IsAdapterPresent() { return IsAdapterPresent(SystemNetworkTables()); }
bool AdapterHasTunnelAddress() { return AdapterHasTunnelAddress(SystemNetworkTables()); }
std::string FindPhysicalGateway() { return FindPhysicalGateway(SystemNetworkTables()); }
bool DefaultRouteMetricWins() { return DefaultRouteMetricWins(SystemNetworkTables()); }
bool DefaultRouteViaTunnelListed() { return DefaultRouteViaTunnelListed(SystemNetworkTables()); }
bool BestRouteViaTunnel() { return BestRouteViaTunnel(SystemNetworkTables()); }
bool HasIPv6DefaultRoute() { return HasIPv6DefaultRoute(SystemNetworkTables()); }
void LogDefaultRoutes() { LogDefaultRoutes(SystemNetworkTables()); }
void LogConnectDiagnostics(const std::string& physical_gateway, const std::string& server_address) {
  LogConnectDiagnostics(SystemNetworkTables(), physical_gateway, server_address);
}

}  // namespace norvane::vpn
