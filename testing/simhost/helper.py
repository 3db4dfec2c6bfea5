#!/usr/bin/env python3
"""Linux side of the simulated Windows host.

Runs inside the simulated host's network namespace and serves our netsh, route
and ipconfig stand-ins over loopback TCP (Wine starts Linux programs detached
and drops their exit codes, so the stand-ins cannot simply exec `ip`).

Request: one line with the tool name ("netsh", "route", "ipconfig" or "sim"),
then the tool's argument text as cmd.exe passed it; the client then closes its
sending side. Reply: one line with the exit code, then the tool's output.

Every netsh/route/ipconfig request is recorded in order; "sim" requests are the
tests' control channel and are not recorded.

The data path: our tun2socks stand-in sends "tun" and "attach DEVICE 127.0.0.1:PORT",
each line ended by a line feed, and keeps the connection open. While it is open
the TUN device is held open (it has carrier) and every TCP connection that the
routing table sends into the device is redirected (iptables nat OUTPUT, REDIRECT)
to a relay here, which hands it to the SOCKS5 server at 127.0.0.1:PORT with its
original destination (SO_ORIGINAL_DST). When the connection closes, because the
stand-in exited or was killed, the redirect goes, the relay and every connection
it carries are closed and the device loses carrier. While nothing is attached,
TCP into the device is refused with a reset, so a test that routes traffic into
a dead tunnel fails at once instead of waiting for a time-out.

Real Linux programs for Windows stand-ins (our adapter that stands in for
xray.exe with a real core): "run" and a JSON array of the program and its
arguments, each line ended by a line feed. Only programs listed in
NORVANE_SIMHOST_RUNNABLE (paths separated by ":") are run. The reply is a stream
of frames: b"O" or b"E", a 4-byte big-endian length and that much of the
program's standard output or error, then b"X" and its exit code (4 bytes, signed)
when it has ended. When the connection closes first (the stand-in ended or was
killed), the program is killed: it never outlives the process it stands in for.
"""
import fcntl
import http.client
import ipaddress
import json
import os
import re
import select
import shlex
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import time

PHYS_DEV = "eth0"
TUN_DEV = "Norvane"
LOCK = threading.Lock()
STATE = {
    "log": [],
    "if_metric": {},          # interface metric set through netsh, added to its routes
    "if_metric6": {},         # the same for IPv6 ("netsh interface ipv6 set interface")
    "firewall": {},           # rule name -> the add command's options
    "dns": {},                # interface -> list of DNS servers (recorded only)
    "ipconfig_gateway": None, # forced "Default Gateway" line for ipconfig
    "refuse": [],             # [text, count]: commands containing text fail, no effect
    "hold": [],               # [text, event]: the next command containing text waits for "release"
    "held": [],               # [command, event]: commands waiting now
}
BASELINE = {}
SIM_DIR = os.environ.get("NORVANE_SIMHOST_DIR", "")
RUNNABLE = {p for p in os.environ.get("NORVANE_SIMHOST_RUNNABLE", "").split(":") if p}
RUN_WAIT = 60  # a one-off run of a listed program (core-stats) ends within this
RUNNING = set()  # pids of the programs run for stand-ins that are still running
WEB_CLIENTS = os.path.join(SIM_DIR, "web-clients.log") if SIM_DIR else ""


def ip(*args):
    """Runs `ip` in this namespace; returns (exit code, combined output)."""
    proc = subprocess.run(["ip", *args], capture_output=True, text=True)
    return proc.returncode, (proc.stdout + proc.stderr)


def ip_json(*args):
    code, out = ip("-j", *args)
    if code != 0 or not out.strip():
        return []
    return json.loads(out)


def kernel_metric(windows_metric):
    """Wine reads the metric column of /proc/net/route as hexadecimal although the
    kernel writes it in decimal, so a Windows metric M is stored as the decimal
    number whose digits spell M in hex. Metrics whose hex form has a letter
    cannot be shown and are refused."""
    text = format(windows_metric, "x")
    if not text.isdigit():
        return None
    return int(text)


def mask_length(mask):
    try:
        return ipaddress.IPv4Network("0.0.0.0/" + mask).prefixlen
    except ValueError:
        return None


def link_exists(dev):
    return ip("link", "show", "dev", dev)[0] == 0


def link_names():
    """Linux interface index -> name; Wine reports the same indexes to programs."""
    return {link["ifindex"]: link["ifname"] for link in ip_json("link", "show")}


def interface_of(text):
    """netsh's interface= takes a name or an index."""
    if text.isdigit():
        return link_names().get(int(text))
    return text if link_exists(text) else None


def routes_to(dest, dev=None):
    """IPv4 routes of the main table whose destination address is `dest`."""
    found = []
    for r in ip_json("-4", "route", "show", "table", "main"):
        dst = r.get("dst", "")
        if dst == "default":
            dst = "0.0.0.0/0"
        if "/" not in dst:
            dst += "/32"
        if dst.split("/")[0] != dest.split("/")[0]:
            continue
        if "/" in dest and dst != dest:
            continue
        if dev is not None and r.get("dev") != dev:
            continue
        found.append((dst, r))
    return found


def delete_routes(found):
    deleted = 0
    for dst, r in found:
        args = ["route", "del", dst]
        if "gateway" in r:
            args += ["via", r["gateway"]]
        if "dev" in r:
            args += ["dev", r["dev"]]
        if "metric" in r:
            args += ["metric", str(r["metric"])]
        if ip(*args)[0] == 0:
            deleted += 1
    return deleted


def options(tokens):
    """key=value tokens into a dict with lower-case keys; bare words in a list."""
    opts, words = {}, []
    for t in tokens:
        if "=" in t:
            k, v = t.split("=", 1)
            opts[k.lower()] = v
        else:
            words.append(t)
    return opts, words


def route_cmd(tokens):
    if not tokens:
        return 1, "usage: route ADD|DELETE ...\n"
    verb = tokens[0].upper()
    if verb == "ADD":
        # route ADD dest MASK mask gateway [METRIC n]
        rest = tokens[1:]
        if len(rest) < 4 or rest[1].upper() != "MASK":
            return 1, "The route addition failed: bad arguments\n"
        dest, mask, gateway = rest[0], rest[2], rest[3]
        metric = 1
        extra = rest[4:]
        while extra:
            if extra[0].upper() == "METRIC" and len(extra) >= 2 and extra[1].isdigit():
                metric = int(extra[1])
                extra = extra[2:]
            else:
                return 1, "The route addition failed: bad arguments\n"
        length = mask_length(mask)
        if length is None:
            return 1, "The route addition failed: bad mask\n"
        try:
            net = ipaddress.IPv4Network(f"{dest}/{length}", strict=True)
            ipaddress.IPv4Address(gateway)
        except ValueError:
            return 1, "The route addition failed: bad address\n"
        code, out = ip("-4", "route", "get", gateway)
        dev = out.split(" dev ")[1].split()[0] if code == 0 and " dev " in out else None
        km = kernel_metric(metric + STATE["if_metric"].get(dev, 0))
        if km is None:
            return 1, "The route addition failed: metric not representable\n"
        # Windows keeps several routes to one destination side by side (for
        # example two default routes of equal metric); Linux needs "append".
        code, out = ip("route", "append", str(net), "via", gateway, "metric", str(km))
        return (0, " OK!\n") if code == 0 else (1, "The route addition failed: " + out)
    if verb == "DELETE":
        if len(tokens) < 2:
            return 1, "The route deletion failed: bad arguments\n"
        try:
            ipaddress.IPv4Address(tokens[1])
        except ValueError:
            return 1, "The route deletion failed: bad address\n"
        if delete_routes(routes_to(tokens[1])) == 0:
            return 1, "The route deletion failed: Element not found.\n"
        return 0, " OK!\n"
    return 1, "route: unknown verb\n"


def netsh_cmd(tokens):
    low = [t.lower() for t in tokens]
    unknown = 1, "The following command was not found: " + " ".join(tokens) + ".\n"

    # netsh interface set interface name=X admin=ENABLED|DISABLED
    if low[:3] == ["interface", "set", "interface"]:
        opts, _ = options(tokens[3:])
        dev, admin = opts.get("name"), opts.get("admin", "").upper()
        if not dev or admin not in ("ENABLED", "DISABLED") or not link_exists(dev):
            return 1, "The interface is not known.\n"
        code, out = ip("link", "set", "dev", dev, "up" if admin == "ENABLED" else "down")
        return (0, "") if code == 0 else (1, out)

    if len(low) >= 2 and low[0] == "interface" and low[1] == "ipv6":
        return netsh_ipv6(low[2:], tokens[2:])

    if len(low) >= 2 and low[0] == "interface" and low[1] in ("ip", "ipv4"):
        sub = low[2:]
        opts, words = options(tokens[2:])
        wl = [w.lower() for w in words]
        # set address name=X source=static addr=A mask=M gateway=none
        if sub[:2] == ["set", "address"]:
            dev = opts.get("name")
            if not dev or not link_exists(dev) or opts.get("source", "").lower() != "static":
                return 1, "The filename, directory name, or volume label syntax is incorrect.\n"
            length = mask_length(opts.get("mask", ""))
            try:
                addr = ipaddress.IPv4Address(opts.get("addr", ""))
            except ValueError:
                addr = None
            if length is None or addr is None or opts.get("gateway", "none").lower() != "none":
                return 1, "The parameter is incorrect.\n"
            ip("-4", "addr", "flush", "dev", dev)
            code, out = ip("addr", "add", f"{addr}/{length}", "dev", dev)
            return (0, "") if code == 0 else (1, out)
        # set interface interface=X metric=N
        if sub[:2] == ["set", "interface"]:
            dev, metric = opts.get("interface"), opts.get("metric", "")
            if not dev or not link_exists(dev) or not metric.isdigit():
                return 1, "The interface is not known.\n"
            STATE["if_metric"][dev] = int(metric)
            return 0, "Ok.\n"
        # add route P "X" G metric=N
        if sub[:2] == ["add", "route"] and len(words) >= 5:
            prefix, dev, gateway = words[2], words[3], words[4]
            metric = int(opts["metric"]) if opts.get("metric", "").isdigit() else 0
            if not link_exists(dev):
                return 1, "The interface is not known.\n"
            km = kernel_metric(metric + STATE["if_metric"].get(dev, 0))
            if km is None:
                return 1, "metric not representable in the simulated host\n"
            code, out = ip("route", "append", prefix, "via", gateway, "dev", dev, "metric", str(km))
            return (0, "Ok.\n") if code == 0 else (1, "The object already exists.\n" + out)
        # delete route P "X"
        if sub[:2] == ["delete", "route"] and len(words) >= 4:
            prefix, dev = words[2], words[3]
            if not link_exists(dev):
                return 1, "The interface is not known.\n"
            if "/" not in prefix:
                prefix += "/32"
            if delete_routes(routes_to(prefix, dev)) == 0:
                return 1, "Element not found.\n"
            return 0, "Ok.\n"
        # DNS servers are recorded only (the namespace has no resolver to change).
        if sub[:2] == ["set", "dns"] and "static" in wl:
            dev = opts.get("name")
            server = words[wl.index("static") + 1] if wl.index("static") + 1 < len(words) else ""
            if not dev or not link_exists(dev) or not server:
                return 1, "The interface is not known.\n"
            STATE["dns"][dev] = [server]
            return 0, ""
        if sub[:2] == ["add", "dns"] and len(words) >= 3:
            dev = opts.get("name")
            if not dev or not link_exists(dev):
                return 1, "The interface is not known.\n"
            STATE["dns"].setdefault(dev, []).append(words[2])
            return 0, ""
        if sub[:2] == ["delete", "dns"] and "all" in wl:
            dev = opts.get("name")
            if not dev or not link_exists(dev):
                return 1, "The interface is not known.\n"
            STATE["dns"].pop(dev, None)
            return 0, ""
        return unknown

    # Firewall rules are recorded only, by name, as Windows keeps them.
    if low[:3] == ["advfirewall", "firewall", "delete"] and len(low) >= 4 and low[3] == "rule":
        opts, _ = options(tokens[4:])
        if STATE["firewall"].pop(opts.get("name"), None) is None:
            return 1, "\nNo rules match the specified criteria.\n\n"
        return 0, "\nDeleted 1 rule(s).\nOk.\n\n"
    if low[:3] == ["advfirewall", "firewall", "add"] and len(low) >= 4 and low[3] == "rule":
        opts, _ = options(tokens[4:])
        needed = ("name", "dir", "action")
        if any(k not in opts for k in needed):
            return 1, "A specified value is not valid.\n"
        STATE["firewall"][opts["name"]] = opts
        return 0, "Ok.\n\n"
    return unknown


def netsh_ipv6(sub, tokens):
    """The forms of "netsh interface ipv6" that VPN mode uses, on the namespace's
    real IPv6 table. Metrics are kept as Windows numbers (no Wine reads them)."""
    opts, words = options(tokens[2:])
    unknown = 1, "The following command was not found: interface ipv6 " + " ".join(tokens) + ".\n"
    # add|delete address interface=X address=A[/len] [store=active]
    if sub[1:2] == ["address"] and sub[0] in ("add", "delete"):
        dev = interface_of(opts.get("interface", ""))
        if dev is None:
            return 1, "The interface is not known.\n"
        text = opts.get("address", "")
        addr, _, length = text.partition("/")
        try:
            address = ipaddress.IPv6Address(addr)
        except ValueError:
            return 1, "The parameter is incorrect.\n"
        present = [a for link in ip_json("-6", "addr", "show", "dev", dev) for a in link.get("addr_info", [])
                   if a.get("local") == str(address)]
        if sub[0] == "delete":
            if not present:
                return 1, "Element not found.\n"
            ip("-6", "addr", "del", f"{address}/{present[0]['prefixlen']}", "dev", dev)
            return 0, "Ok.\n"
        if present:
            return 1, "The object already exists.\n"
        code, out = ip("-6", "addr", "add", f"{address}/{length or 64}", "dev", dev, "nodad")
        return (0, "Ok.\n") if code == 0 else (1, out)
    # set interface interface=X metric=N
    if sub[:2] == ["set", "interface"]:
        dev, metric = interface_of(opts.get("interface", "")), opts.get("metric", "")
        if dev is None or not metric.isdigit():
            return 1, "The interface is not known.\n"
        STATE["if_metric6"][dev] = int(metric)
        return 0, "Ok.\n"
    # add|delete route prefix=P interface=X [nexthop=G] [metric=N] [store=active]
    if sub[1:2] == ["route"] and sub[0] in ("add", "delete"):
        dev = interface_of(opts.get("interface", ""))
        if dev is None:
            return 1, "The interface is not known.\n"
        try:
            net = ipaddress.IPv6Network(opts.get("prefix", ""), strict=True)
            nexthop = ipaddress.IPv6Address(opts["nexthop"]) if "nexthop" in opts else None
        except ValueError:
            return 1, "The parameter is incorrect.\n"
        if sub[0] == "delete":
            found = [r for r in ip_json("-6", "route", "show", "table", "main", "dev", dev)
                     if route6_prefix(r) == str(net) and (nexthop is None or r.get("gateway") == str(nexthop))]
            deleted = 0
            for r in found:
                args = ["-6", "route", "del", str(net), "dev", dev, "metric", str(r.get("metric", 0))]
                if "gateway" in r:
                    args += ["via", r["gateway"]]
                deleted += ip(*args)[0] == 0
            return (0, "Ok.\n") if deleted else (1, "Element not found.\n")
        metric = int(opts["metric"]) if opts.get("metric", "").isdigit() else 256
        args = ["-6", "route", "append", str(net)]
        if nexthop is not None:
            args += ["via", str(nexthop)]
        code, out = ip(*args, "dev", dev, "metric", str(metric + STATE["if_metric6"].get(dev, 0)))
        return (0, "Ok.\n") if code == 0 else (1, "The object already exists.\n" + out)
    # show route: the table as Windows prints it
    if sub[:2] == ["show", "route"]:
        names = link_names()
        index = {name: i for i, name in names.items()}
        lines = ["", "Publish  Type      Met  Prefix                    Idx  Gateway/Interface Name",
                 "-------  --------  ---  ------------------------  ---  ------------------------"]
        for r in ip_json("-6", "route", "show", "table", "main"):
            if r.get("type", "unicast") != "unicast" or "dev" not in r:
                continue
            kind = "System" if r.get("protocol") == "kernel" else "Manual"
            lines.append(f"No       {kind:<8}  {r.get('metric', 0):<3}  {route6_prefix(r):<24}  "
                         f"{index.get(r['dev'], 0):>3}  {r.get('gateway', r['dev'])}")
        return 0, "\r\n".join(lines) + "\r\n\r\n"
    return unknown


def route6_prefix(r):
    dst = r.get("dst", "")
    if dst == "default":
        return "::/0"
    return dst if "/" in dst else dst + "/128"


def ipconfig_text():
    lines = ["", "Windows IP Configuration", "", ""]
    gateways = {}
    for r in ip_json("-4", "route", "show", "default"):
        dev = r.get("dev")
        metric = r.get("metric", 0)
        if "gateway" in r and (dev not in gateways or metric < gateways[dev][0]):
            gateways[dev] = (metric, r["gateway"])
    for link in ip_json("-4", "addr", "show"):
        name = link.get("ifname")
        if name == "lo":
            continue
        lines += [f"Unknown adapter {name}:" if name == TUN_DEV else f"Ethernet adapter {name}:", ""]
        lines.append("   Connection-specific DNS Suffix  . : ")
        for a in link.get("addr_info", []):
            net = ipaddress.IPv4Network(f"{a['local']}/{a['prefixlen']}", strict=False)
            lines.append(f"   IPv4 Address. . . . . . . . . . . : {a['local']}")
            lines.append(f"   Subnet Mask . . . . . . . . . . . : {net.netmask}")
        gw = gateways.get(name, (0, ""))[1]
        if name == PHYS_DEV and STATE["ipconfig_gateway"] is not None:
            gw = STATE["ipconfig_gateway"]
        lines.append(f"   Default Gateway . . . . . . . . . : {gw}")
        lines.append("")
    return 0, "\r\n".join(lines) + "\r\n"


# ---- the leak capture: a raw socket on the physical interface

CAPTURE = {"sock": None, "thread": None, "frames": None, "stop": None}
ETH_P_ALL = 0x0003
CAPTURE_SNAP = 128          # headers are all a report needs
CAPTURE_MAX_FRAMES = 500000  # a bound on memory; more counts as an error


def capture_start():
    capture_stop()
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind((PHYS_DEV, 0))
    sock.settimeout(0.2)
    frames, stop = [], threading.Event()

    def loop():
        while not stop.is_set():
            try:
                data = sock.recv(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(frames) < CAPTURE_MAX_FRAMES:
                frames.append(data[:CAPTURE_SNAP])
            else:
                frames.append(None)
                return

    CAPTURE.update(sock=sock, frames=frames, stop=stop, thread=threading.Thread(target=loop, daemon=True))
    CAPTURE["thread"].start()
    return 0, "capturing on " + PHYS_DEV + "\n"


def capture_stop():
    """Ends a capture under way; its frames, or None when there was none."""
    if CAPTURE["sock"] is None:
        return None
    CAPTURE["stop"].set()
    CAPTURE["thread"].join(5)
    CAPTURE["sock"].close()
    frames = CAPTURE["frames"]
    CAPTURE.update(sock=None, thread=None, frames=None, stop=None)
    return frames


def classify(frame, tunnel, declared):
    """(kind, summary): "tunnel" to or from the VPN server, "neighbour" for ARP
    and IPv6 neighbour discovery and multicast listener reports, "declared" to or
    from a declared bypass address, else "other"."""
    if frame is None:
        return "other", "capture overflow"
    if len(frame) < 14:
        return "other", "runt frame"
    ethertype = struct.unpack("!H", frame[12:14])[0]
    ip_part = frame[14:]
    if ethertype == 0x0806:
        return "neighbour", "arp"
    if ethertype == 0x0800 and len(ip_part) >= 20:
        proto = ip_part[9]
        src, dst = socket.inet_ntoa(ip_part[12:16]), socket.inet_ntoa(ip_part[16:20])
    elif ethertype == 0x86DD and len(ip_part) >= 40:
        proto = ip_part[6]
        src = str(ipaddress.IPv6Address(ip_part[8:24]))
        dst = str(ipaddress.IPv6Address(ip_part[24:40]))
        rest = ip_part[40:]
        if proto == 0 and len(rest) >= 2:  # hop-by-hop options (multicast listener reports)
            proto, rest = rest[0], rest[(rest[1] + 1) * 8:]
        if proto == 58 and rest and rest[0] in (130, 131, 132, 133, 134, 135, 136, 137, 143):
            return "neighbour", f"icmpv6 type {rest[0]} {src} > {dst}"
    else:
        return "other", f"ethertype {ethertype:#06x}"
    summary = f"proto {proto} {src} > {dst}"
    if tunnel in (src, dst):
        return "tunnel", summary
    if src in declared or dst in declared:
        return "declared", summary
    return "other", summary


def capture_report(frames, tunnel, declared):
    counts = {"tunnel": 0, "neighbour": 0, "declared": 0, "other": 0}
    others = []
    for frame in frames:
        kind, summary = classify(frame, tunnel, set(declared))
        counts[kind] += 1
        if kind == "other" and len(others) < 20:
            others.append(summary)
    lines = [f"packets {len(frames)}"] + [f"{k} {v}" for k, v in counts.items()] + [f"other: {o}" for o in others]
    return "".join(line + "\n" for line in lines)


# ---- the data path behind the TUN device

TUNSETIFF = 0x400454CA
TUNSETPERSIST = 0x400454CB
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
SO_ORIGINAL_DST = 80
IFNAME = re.compile(r"^[A-Za-z0-9_.-]{1,15}$")
TUN_LOCK = threading.Lock()   # guards ATTACHED (the rules change under the request LOCK)
ATTACHED = {}                 # device -> Attachment
RELAY_DIAL_TIMEOUT = 5.0      # a SOCKS server that does not answer fails the connection


def iptables(*args):
    proc = subprocess.run(["iptables", "-w", *args], capture_output=True, text=True)
    return proc.returncode, proc.stdout + proc.stderr


def ip6tables(*args):
    proc = subprocess.run(["ip6tables", "-w", *args], capture_output=True, text=True)
    return proc.returncode, proc.stdout + proc.stderr


def cut_rule(dev):
    return ["OUTPUT", "-o", dev, "-p", "tcp", "-j", "REJECT", "--reject-with", "tcp-reset"]


def redirect_rule(dev, port):
    return ["OUTPUT", "-o", dev, "-p", "tcp", "-j", "REDIRECT", "--to-ports", str(port)]


def ensure_cut(dev, present):
    """Adds or removes the rule that refuses TCP into a device nobody serves."""
    for tables in (iptables, ip6tables):
        exists = tables("-C", *cut_rule(dev))[0] == 0
        if present and not exists:
            tables("-A", *cut_rule(dev))
        if not present and exists:
            tables("-D", *cut_rule(dev))
    return 0, ""


def socks_connect(sock, host, port):
    """SOCKS5 CONNECT without authentication; raises OSError on any refusal."""
    sock.sendall(b"\x05\x01\x00")
    if recv_exact(sock, 2) != b"\x05\x00":
        raise OSError("SOCKS server refused the greeting")
    if ":" in host:
        target = b"\x04" + socket.inet_pton(socket.AF_INET6, host)
    else:
        target = b"\x01" + socket.inet_aton(host)
    sock.sendall(b"\x05\x01\x00" + target + struct.pack("!H", port))
    head = recv_exact(sock, 4)
    if head[0] != 5 or head[1] != 0:
        raise OSError(f"SOCKS CONNECT refused with code {head[1]}")
    rest = {1: 4, 4: 16}.get(head[3])
    if rest is None:
        rest = recv_exact(sock, 1)[0]
    recv_exact(sock, rest + 2)


def recv_exact(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise OSError("connection closed during the SOCKS handshake")
        data += chunk
    return data


def pump(a, b):
    """Copies both ways until both sides have finished sending or one fails."""
    open_ = {a: b, b: a}
    while open_:
        try:
            ready, _, _ = select.select(list(open_), [], [])
        except (OSError, ValueError):
            return
        for src in ready:
            try:
                data = src.recv(65536)
            except OSError:
                return
            if not data:
                try:
                    open_[src].shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                del open_[src]
                continue
            try:
                open_[src].sendall(data)
            except OSError:
                return


class Attachment:
    """One tun2socks stand-in's hold on a TUN device: the open device, the redirect
    rule and the relay into its SOCKS server."""

    def __init__(self, dev, socks_port):
        self.dev, self.socks_port = dev, socks_port
        self.tun_fd = None
        self.listener = None
        self.listener6 = None
        self.port = 0
        self.port6 = 0
        self.conns = set()
        self.lock = threading.Lock()
        self.closed = False
        self.relayed = 0
        self.peer = None

    def start(self):
        """Returns an error text, or "" when attached."""
        try:
            fd = os.open("/dev/net/tun", os.O_RDWR)
        except OSError as e:
            return f"cannot open /dev/net/tun: {e}"
        try:
            # Creates the device when it is missing, as tun2socks creates its adapter;
            # it is then kept, since Wine never forgets an interface it has seen.
            fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", self.dev.encode(), IFF_TUN | IFF_NO_PI))
            fcntl.ioctl(fd, TUNSETPERSIST, 1)
        except OSError as e:
            os.close(fd)
            return f"cannot attach to {self.dev}: {e}"
        self.tun_fd = fd
        ip("link", "set", "dev", self.dev, "up")
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        # IPv6 as tun2socks carries it: REDIRECT sends a local IPv6 connection to ::1.
        self.listener6 = socket.socket(socket.AF_INET6)
        self.listener6.bind(("::1", 0))
        self.listener6.listen(128)
        self.port6 = self.listener6.getsockname()[1]
        ensure_cut(self.dev, False)
        code, out = iptables("-t", "nat", "-A", *redirect_rule(self.dev, self.port))
        if code == 0:
            code, out = ip6tables("-t", "nat", "-A", *redirect_rule(self.dev, self.port6))
        if code != 0:
            self.stop()
            return "cannot redirect: " + out
        threading.Thread(target=self.accept_loop, args=(self.listener,), daemon=True).start()
        threading.Thread(target=self.accept_loop, args=(self.listener6,), daemon=True).start()
        return ""

    def stop(self):
        """Tears everything down; False when that had already happened."""
        with self.lock:
            if self.closed:
                return False
            self.closed = True
            conns, self.conns = self.conns, set()
        # The relay goes first, and every connection it carries is reset; only then
        # the rules change, so nothing waits on a half-closed connection.
        for listener in (self.listener, self.listener6):
            if listener is None:
                continue
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()
        for c in conns:
            try:
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if self.port:
            iptables("-t", "nat", "-D", *redirect_rule(self.dev, self.port))
        if self.port6:
            ip6tables("-t", "nat", "-D", *redirect_rule(self.dev, self.port6))
        ensure_cut(self.dev, True)
        if self.tun_fd is not None:
            os.close(self.tun_fd)
            self.tun_fd = None
        if self.peer is not None:  # the stand-in learns that its device is gone
            try:
                self.peer.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return True

    def track(self, sock):
        with self.lock:
            if self.closed:
                return False
            self.conns.add(sock)
            return True

    def untrack(self, sock):
        with self.lock:
            self.conns.discard(sock)
        sock.close()

    def accept_loop(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self.relay, args=(client,), daemon=True).start()

    def relay(self, client):
        upstream = None
        if not self.track(client):
            client.close()
            return
        try:
            if client.family == socket.AF_INET6:
                raw = client.getsockopt(socket.IPPROTO_IPV6, SO_ORIGINAL_DST, 28)
                port, addr = struct.unpack("!2xH4x16s4x", raw)
                dest = socket.inet_ntop(socket.AF_INET6, addr)
            else:
                raw = client.getsockopt(socket.SOL_IP, SO_ORIGINAL_DST, 16)
                port, addr = struct.unpack("!2xH4s8x", raw)
                dest = socket.inet_ntoa(addr)
            if (dest, port) in (("127.0.0.1", self.port), ("::1", self.port6)):
                raise OSError("not a redirected connection")
            upstream = socket.create_connection(("127.0.0.1", self.socks_port), timeout=RELAY_DIAL_TIMEOUT)
            if not self.track(upstream):
                return
            socks_connect(upstream, dest, port)
            upstream.settimeout(None)
            with self.lock:
                self.relayed += 1
            pump(client, upstream)
        except OSError as e:
            print(f"relay: {e}", flush=True)
            # A reset tells the client at once that its connection failed.
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        finally:
            if upstream is not None:
                self.untrack(upstream)
            self.untrack(client)


def tun_attach(args):
    """Handles "attach DEVICE 127.0.0.1:PORT"; returns (code, text, attachment)."""
    words = args.split()
    if len(words) != 3 or words[0] != "attach" or not IFNAME.match(words[1]):
        return 1, "usage: attach DEVICE 127.0.0.1:PORT\n", None
    host, _, port = words[2].rpartition(":")
    # The relay only ever dials loopback: nothing leaves the namespace through it.
    if host != "127.0.0.1" or not port.isdigit() or not 0 < int(port) < 65536:
        return 1, "the SOCKS server must be 127.0.0.1:PORT\n", None
    with TUN_LOCK:
        if words[1] in ATTACHED:
            return 1, f"device {words[1]} is busy\n", None
        att = Attachment(words[1], int(port))
        error = att.start()
        if error:
            return 1, error + "\n", None
        ATTACHED[words[1]] = att
    print(f"tun: {words[1]} attached, relay 127.0.0.1:{att.port} -> SOCKS {words[2]}", flush=True)
    return 0, f"attached {words[1]}\n", att


def tun_detach(att):
    with TUN_LOCK:
        if ATTACHED.get(att.dev) is att:
            del ATTACHED[att.dev]
    if att.stop():
        print(f"tun: {att.dev} detached after {att.relayed} relayed connection(s)", flush=True)


def tun_state():
    with TUN_LOCK:
        atts = list(ATTACHED.values())
    if not atts:
        return 0, "detached\n"
    return 0, "".join(f"attached {a.dev} socks 127.0.0.1:{a.socks_port} relayed {a.relayed}\n" for a in atts)


def fetch(url, timeout_ms):
    """An HTTP GET from this namespace, as a program of the simulated host makes it."""
    m = re.match(r"^http://([0-9.]+)(?::(\d+))?(/\S*)?$", url)
    if not m:
        return 1, "fetch: only http://IPv4[:port]/path\n"
    host, port, path = m.group(1), int(m.group(2) or 80), m.group(3) or "/"
    started = time.monotonic()
    conn = http.client.HTTPConnection(host, port, timeout=timeout_ms / 1000)
    try:
        conn.request("GET", path)
        resp = conn.getresponse()
        body = resp.read()
    except (OSError, http.client.HTTPException) as e:
        ms = int((time.monotonic() - started) * 1000)
        return 1, f"error {type(e).__name__}: {e}\nms {ms}\n"
    finally:
        conn.close()
    ms = int((time.monotonic() - started) * 1000)
    text = f"status {resp.status}\nbytes {len(body)}\nms {ms}\n"
    if len(body) <= 4096:
        text += body.decode("utf-8", "replace")
    return 0, text


def curl(url, timeout_ms, family=None, socks_port=None):
    """The same GET made by curl, a Linux program of the simulated host: to an
    IPv4 address, a bracketed IPv6 address or a name of the hosts file, with
    curl's -4 or -6 when `family` says so; through the SOCKS5 proxy at
    127.0.0.1:socks_port when given (as a program that follows the system proxy)."""
    if not re.match(r"^http://([0-9.]+|\[[0-9a-fA-F:]+\]|[a-z0-9.-]+\.test)(:\d+)?(/\S*)?$", url):
        return 1, "curl: only http://IPv4|[IPv6]|NAME.test[:port]/path\n"
    via = ["--socks5", f"127.0.0.1:{socks_port}"] if socks_port is not None else []
    proc = subprocess.run(["curl", *via, *([family] if family else []), "-sS", "-o", "/dev/null",
                           "--max-time", str(timeout_ms / 1000),
                           "-w", "status %{http_code}\nbytes %{size_download}\nms %{time_total}\n", url],
                          capture_output=True, text=True)
    return proc.returncode, proc.stdout + proc.stderr


def reset_host():
    """Back to the state the host had when it came up: the physical interface's
    routes, the "Norvane" TUN device down and without address, nothing recorded.
    Wine lists every interface it has once seen until its wineserver ends (a
    deleted or renamed device stays listed under its old name), so the device is
    kept, never re-created: a second "Norvane" would shadow the first.
    A tun2socks stand-in still attached is cut off (it then exits, as tun2socks
    does when its adapter goes), and nothing is forwarded until the next attach."""
    with TUN_LOCK:
        atts = list(ATTACHED.values())
    for att in atts:
        tun_detach(att)
    # The namespace is ours: its firewall holds only our rules.
    for tables in (iptables, ip6tables):
        tables("-t", "nat", "-F", "OUTPUT")
        tables("-F", "OUTPUT")
        tables("-A", *cut_rule(TUN_DEV))
    if WEB_CLIENTS:
        open(WEB_CLIENTS, "w").close()
    for r in ip_json("-4", "route", "show", "table", "main"):
        if r.get("protocol") != "kernel":
            delete_routes([(("0.0.0.0/0" if r["dst"] == "default" else r["dst"]), r)])
    for proto in ("boot", "static"):  # what `ip -6 route add` and tools leave
        ip("-6", "route", "flush", "proto", proto)
    if link_exists(TUN_DEV):
        ip("link", "set", "dev", TUN_DEV, "down")
        ip("-4", "addr", "flush", "dev", TUN_DEV)
        ip("-6", "addr", "flush", "dev", TUN_DEV, "scope", "global")
    elif BASELINE["tun"]:
        ip("tuntap", "add", "dev", TUN_DEV, "mode", "tun")
    ip("route", "add", "default", "via", BASELINE["gateway"], "dev", PHYS_DEV,
       "metric", str(kernel_metric(BASELINE["metric"])))
    # A dual-stack network: the IPv6 default route via the router's link-local
    # address, as router advertisements give it.
    if BASELINE.get("gateway6"):
        ip("-6", "route", "add", "default", "via", BASELINE["gateway6"], "dev", PHYS_DEV, "metric", "256")
    capture_stop()
    STATE["log"].clear()
    STATE["if_metric"].clear()
    STATE["if_metric6"].clear()
    STATE["firewall"].clear()
    STATE["dns"].clear()
    STATE["ipconfig_gateway"] = None
    STATE["refuse"].clear()
    release_holds()
    return 0, ""


def release_holds():
    for _, event in STATE["hold"] + STATE["held"]:
        event.set()
    STATE["hold"].clear()


def sim_cmd(tokens):
    """The tests' control channel."""
    if not tokens:
        return 1, "sim: no command\n"
    verb, rest = tokens[0], tokens[1:]
    if verb == "log":
        return 0, "".join(line + "\n" for line in STATE["log"])
    if verb == "clear-log":
        STATE["log"].clear()
        return 0, ""
    if verb == "reset":
        return reset_host()
    if verb == "ip":
        # Changes inside this namespace only: the helper runs nowhere else.
        return ip(*rest)
    if verb == "metric":  # Windows metric -> the kernel value that Wine shows as it
        km = kernel_metric(int(rest[0])) if rest and rest[0].isdigit() else None
        return (0, f"{km}\n") if km is not None else (1, "not representable\n")
    if verb == "ipconfig-gateway":
        STATE["ipconfig_gateway"] = rest[0] if rest else None
        return 0, ""
    if verb == "firewall":
        return 0, "".join(f"{name}\n" for name in STATE["firewall"])
    if verb == "dns":
        return 0, "".join(f"{d} {' '.join(s)}\n" for d, s in STATE["dns"].items())
    if verb == "tun":
        return tun_state()
    if verb == "web-clients":  # "ADDRESS METHOD PATH" for each request the web server had
        if not WEB_CLIENTS or not os.path.exists(WEB_CLIENTS):
            return 0, ""
        with open(WEB_CLIENTS) as f:
            return 0, f.read()
    if verb == "refuse":  # refuse COUNT TEXT: the next COUNT commands containing TEXT fail
        if len(rest) != 2 or not rest[0].isdigit():
            return 1, "usage: refuse COUNT TEXT\n"
        STATE["refuse"].append([rest[1], int(rest[0])])
        return 0, ""
    if verb == "hold":  # hold TEXT: the next command containing TEXT waits until "release"
        if len(rest) != 1:
            return 1, "usage: hold TEXT\n"
        STATE["hold"].append([rest[0], threading.Event()])
        return 0, ""
    if verb == "held":  # the commands that wait now, one a line
        return 0, "".join(command + "\n" for command, _ in STATE["held"])
    if verb == "release":  # the held commands go on and take effect
        release_holds()
        return 0, ""
    if verb == "runs":  # how many programs run for stand-ins are still running
        return 0, f"{len(RUNNING)}\n"
    if verb == "core-stats":  # core-stats ADDR: the real core's counters, asked by its own client
        if len(rest) != 1 or not re.match(r"^127\.0\.0\.1:\d+$", rest[0]):
            return 1, "usage: core-stats 127.0.0.1:PORT\n"
        v2ctl = next((p for p in RUNNABLE if os.path.basename(p) == "v2ctl"), None)
        if v2ctl is None:
            return 1, "core-stats: no v2ctl among the runnable programs\n"
        proc = subprocess.run([v2ctl, "api", "--server=" + rest[0], "StatsService.QueryStats",
                               'pattern: "" reset: false'], capture_output=True, text=True, timeout=RUN_WAIT)
        return proc.returncode, proc.stdout + proc.stderr
    if verb == "capture-start":  # every frame on the physical interface from now on
        return capture_start()
    if verb == "capture-stop":  # capture-stop TUNNEL_ADDR [DECLARED_ADDR...]: the report
        if not rest:
            return 1, "usage: capture-stop TUNNEL_ADDRESS [DECLARED_ADDRESS...]\n"
        frames = capture_stop()
        if frames is None:
            return 1, "no capture under way\n"
        return 0, capture_report(frames, rest[0], rest[1:])
    if verb == "web-clear":
        if WEB_CLIENTS:
            open(WEB_CLIENTS, "w").close()
        return 0, ""
    return 1, "sim: unknown command\n"


def refused(command):
    """Whether a "sim refuse" rule makes this command fail (and uses it up)."""
    for rule in STATE["refuse"]:
        if rule[1] > 0 and rule[0] in command:
            rule[1] -= 1
            return True
    return False


def handle(tool, args):
    if tool == "sim":
        try:
            tokens = shlex.split(args)
        except ValueError:
            return 1, "sim: bad quoting\n"
        return sim_cmd(tokens)
    STATE["log"].append((tool + " " + args).rstrip())
    if refused(tool + " " + args):
        return 1, "The requested operation failed (refused by the simulated host).\n"
    try:
        tokens = shlex.split(args)
    except ValueError:
        return 1, "The syntax of the command is incorrect.\n"
    if tool == "route":
        return route_cmd(tokens)
    if tool == "netsh":
        return netsh_cmd(tokens)
    if tool == "ipconfig":
        return ipconfig_text() if not tokens else (1, "Error: unrecognized or incomplete command line.\n")
    return 1, f"'{tool}' is not recognized as an internal or external command\n"


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        data = b""
        while len(data) < 65536:
            # A "tun" or "run" request is two lines and keeps its connection open.
            if (data.startswith(b"tun\n") or data.startswith(b"run\n")) and data.count(b"\n") >= 2:
                break
            chunk = self.request.recv(4096)
            if not chunk:
                break
            data += chunk
        text = data.decode("utf-8", "replace")
        tool, _, args = text.partition("\n")
        tool, args = tool.strip().lower(), args.strip("\r\n")
        if tool == "tun":
            return self.hold(args)
        if tool == "run":
            return self.run_program(args)
        if tool == "sim" and (args.startswith("fetch ") or args.startswith("curl ")):
            # Fetches take their time and change nothing here: no lock.
            # fetch|curl URL [MS] [SOCKSPORT] [-4|-6] (curl only: the port of a SOCKS5
            # proxy to go through, the address family)
            words = args.split()
            family = next((w for w in words[2:] if w in ("-4", "-6")), None)
            numbers = [w for w in words[2:] if w.isdigit()]
            timeout = min(int(numbers[0]) if numbers else 5000, 60000)
            if words[0] == "fetch":
                code, out = fetch(words[1], timeout)
            else:
                code, out = curl(words[1], timeout, family, int(numbers[1]) if len(numbers) > 1 else None)
        else:
            # A held command waits outside the lock (bounded), so that the test can
            # act meanwhile, such as ending the program that ran the command.
            waiting = None
            with LOCK:
                if tool != "sim":
                    command = (tool + " " + args).rstrip()
                    for rule in STATE["hold"]:
                        if rule[0] in command:
                            STATE["hold"].remove(rule)
                            waiting = [command, rule[1]]
                            STATE["held"].append(waiting)
                            break
            if waiting is not None:
                waiting[1].wait(120)
                with LOCK:
                    STATE["held"].remove(waiting)
            with LOCK:
                try:
                    code, out = handle(tool, args)
                except Exception as e:  # a broken request must not end the helper
                    code, out = 1, f"simhost helper error: {e}\n"
        self.wfile.write(f"{code}\n{out}".encode("utf-8"))

    def frame(self, kind, payload):
        self.request.sendall(kind + struct.pack("!I", len(payload)) + payload)

    def run_program(self, args):
        """Runs a listed Linux program for a stand-in and streams its output back;
        killed when the stand-in's connection closes."""
        try:
            argv = json.loads(args)
        except ValueError:
            argv = None
        if not isinstance(argv, list) or not argv or not all(isinstance(a, str) for a in argv) or argv[0] not in RUNNABLE:
            self.frame(b"E", f"simhost: not a runnable program: {args[:200]}\n".encode())
            self.request.sendall(b"X" + struct.pack("!i", 127))
            return
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        with LOCK:
            RUNNING.add(proc.pid)
        print(f"run: pid {proc.pid}: {' '.join(argv)}", flush=True)
        lock = threading.Lock()

        def pump_out(stream, kind):
            for chunk in iter(lambda: stream.read1(65536), b""):
                with lock:
                    try:
                        self.frame(kind, chunk)
                    except OSError:
                        pass

        def watch_peer():
            # Nothing more is sent; the end of the connection is the stand-in's end.
            try:
                while self.request.recv(4096):
                    pass
            except OSError:
                pass
            if proc.poll() is None:
                print(f"run: pid {proc.pid}: the stand-in went; killing it", flush=True)
                proc.kill()

        pumps = [threading.Thread(target=pump_out, args=(proc.stdout, b"O"), daemon=True),
                 threading.Thread(target=pump_out, args=(proc.stderr, b"E"), daemon=True)]
        for t in pumps:
            t.start()
        threading.Thread(target=watch_peer, daemon=True).start()
        code = proc.wait()
        with LOCK:
            RUNNING.discard(proc.pid)
        for t in pumps:
            t.join(5)
        print(f"run: pid {proc.pid}: exit {code}", flush=True)
        with lock:
            try:
                self.request.sendall(b"X" + struct.pack("!i", code))
            except OSError:
                pass

    def hold(self, args):
        """Serves a tun2socks stand-in: attached while its connection stays open."""
        with LOCK:
            code, out, att = tun_attach(args)
        self.wfile.write(f"{code}\n{out}".encode("utf-8"))
        self.wfile.flush()
        if att is None:
            return
        att.peer = self.request
        try:
            while self.request.recv(4096):
                pass
        except OSError:
            pass
        with LOCK:
            tun_detach(att)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    port, gateway, metric = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    BASELINE.update(gateway=gateway, metric=metric, tun=(len(sys.argv) < 5 or sys.argv[4] != "no-tun"),
                    gateway6=os.environ.get("NORVANE_SIMHOST_GATEWAY6", ""))
    reset_host()
    with Server(("127.0.0.1", port), Handler) as server:
        print("ready", flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
