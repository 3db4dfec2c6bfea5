#pragma once
// An owner for the tables the IP Helper API allocates (GetIpForwardTable2 and its
// kin), which are freed with FreeMibTable. Apart from scoped_handle.h because the
// IP Helper headers need Winsock's before windows.h.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "engine/win32/scoped_handle.h"

namespace norvane::win32 {

template <typename Table>
struct MibTableTraits {
  using Handle = Table*;
  static Handle Null() { return nullptr; }
  static bool IsValid(Handle table) { return table != nullptr; }
  static void Close(Handle table) { ::FreeMibTable(table); }
};

template <typename Table>
using ScopedMibTable = ScopedHandle<MibTableTraits<Table>>;

}  // namespace norvane::win32
