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
"""
import ipaddress
import json
import shlex
import socketserver
import subprocess
import sys
import threading

PHYS_DEV = "eth0"
TUN_DEV = "Norvane"
LOCK = threading.Lock()
STATE = {
    "log": [],
    "if_metric": {},          # interface metric set through netsh, added to its routes
    "firewall": {},           # rule name -> the add command's options
    "dns": {},                # interface -> list of DNS servers (recorded only)
    "ipconfig_gateway": None, # forced "Default Gateway" line for ipconfig
}
BASELINE = {}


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


def reset_host():
    """Back to the state the host had when it came up: the physical interface's
    routes, the "Norvane" TUN device down and without address, nothing recorded.
    Wine lists every interface it has once seen until its wineserver ends (a
    deleted or renamed device stays listed under its old name), so the device is
    kept, never re-created: a second "Norvane" would shadow the first."""
    for r in ip_json("-4", "route", "show", "table", "main"):
        if r.get("protocol") != "kernel":
            delete_routes([(("0.0.0.0/0" if r["dst"] == "default" else r["dst"]), r)])
    for proto in ("boot", "static"):  # what `ip -6 route add` and tools leave
        ip("-6", "route", "flush", "proto", proto)
    if link_exists(TUN_DEV):
        ip("link", "set", "dev", TUN_DEV, "down")
        ip("-4", "addr", "flush", "dev", TUN_DEV)
    elif BASELINE["tun"]:
        ip("tuntap", "add", "dev", TUN_DEV, "mode", "tun")
    ip("route", "add", "default", "via", BASELINE["gateway"], "dev", PHYS_DEV,
       "metric", str(kernel_metric(BASELINE["metric"])))
    STATE["log"].clear()
    STATE["if_metric"].clear()
    STATE["firewall"].clear()
    STATE["dns"].clear()
    STATE["ipconfig_gateway"] = None
    return 0, ""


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
    return 1, "sim: unknown command\n"


def handle(tool, args):
    if tool == "sim":
        try:
            tokens = shlex.split(args)
        except ValueError:
            return 1, "sim: bad quoting\n"
        return sim_cmd(tokens)
    STATE["log"].append((tool + " " + args).rstrip())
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
            chunk = self.request.recv(4096)
            if not chunk:
                break
            data += chunk
        text = data.decode("utf-8", "replace")
        tool, _, args = text.partition("\n")
        with LOCK:
            try:
                code, out = handle(tool.strip().lower(), args.strip("\r\n"))
            except Exception as e:  # a broken request must not end the helper
                code, out = 1, f"simhost helper error: {e}\n"
        self.wfile.write(f"{code}\n{out}".encode("utf-8"))


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    port, gateway, metric = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    BASELINE.update(gateway=gateway, metric=metric, tun=(len(sys.argv) < 5 or sys.argv[4] != "no-tun"))
    reset_host()
    with Server(("127.0.0.1", port), Handler) as server:
        print("ready", flush=True)
        server.serve_forever()


if __name__ == "__main__":
    main()
