#!/usr/bin/python3
"""A statistics service on gRPC's C core (Debian's python3-grpcio) whose answers a
test chooses, for testing our client against a real gRPC server.

  stats_server.py [--service NAME] [--max-age-ms N]

Prints "port N" once serving on 127.0.0.1, then takes one command a line on
standard input and answers each with "ok" (or a value):

  counters NAME=VALUE ...   answer these counters (a value of 0 is left out on the
                            wire, as proto3 does); "counters" alone: none
  many N                    answer N counters "user>>>uI>>>traffic>>>uplink" = I
  raw HEX                   answer these bytes as the message, unchecked
  pad N                     answer one unknown field of N bytes (a message of about N)
  status CODE [TEXT]        fail each call with this gRPC status code
  sleep MS                  answer only after MS milliseconds
  die                       stop the whole server in the middle of the next call
  calls                     print the number of calls so far
  request                   print the last request's bytes as hex ("-" when empty)

Messages are encoded by hand (the wire format of QueryStatsResponse), so nothing
here shares code with the client under test.
"""
import argparse
import sys
import threading
import time
from concurrent import futures

import grpc

STATE = {"answer": b"", "status": None, "sleep": 0, "die": False, "calls": 0, "request": b""}
LOCK = threading.Lock()
SERVER = None


def varint(n):
    n &= (1 << 64) - 1
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def field(number, wire, payload):
    key = varint(number << 3 | wire)
    if wire == 2:
        return key + varint(len(payload)) + payload
    return key + payload


def stat(name, value):
    body = b""
    if name:
        body += field(1, 2, name.encode())
    if value != 0:
        body += field(2, 0, varint(value))
    return field(1, 2, body)


def query_stats(request, context):
    with LOCK:
        STATE["calls"] += 1
        STATE["request"] = request
        answer, status, sleep, die = STATE["answer"], STATE["status"], STATE["sleep"], STATE["die"]
    if die:
        # Mid-call: the server goes, and with it the connection.
        threading.Thread(target=lambda: SERVER.stop(0)).start()
        time.sleep(5)
    if sleep:
        time.sleep(sleep / 1000.0)
    if status is not None:
        context.abort(status[0], status[1])
    return answer


def command(line):
    words = line.split()
    if not words:
        return "ok"
    verb, args = words[0], words[1:]
    with LOCK:
        if verb == "counters":
            out = b""
            for item in args:
                name, value = item.rsplit("=", 1)
                out += stat(name, int(value))
            STATE["answer"], STATE["status"] = out, None
        elif verb == "many":
            n = int(args[0])
            STATE["answer"] = b"".join(stat("user>>>u%d>>>traffic>>>uplink" % i, i) for i in range(n))
            STATE["status"] = None
        elif verb == "raw":
            STATE["answer"], STATE["status"] = bytes.fromhex(args[0] if args else ""), None
        elif verb == "pad":
            STATE["answer"], STATE["status"] = field(15, 2, b"x" * int(args[0])), None
        elif verb == "status":
            code = next(c for c in grpc.StatusCode if c.value[0] == int(args[0]))
            STATE["status"] = (code, " ".join(args[1:]))
        elif verb == "sleep":
            STATE["sleep"] = int(args[0])
        elif verb == "die":
            STATE["die"] = True
        elif verb == "calls":
            return str(STATE["calls"])
        elif verb == "request":
            return STATE["request"].hex() or "-"
        else:
            return "unknown command"
    return "ok"


def main():
    global SERVER
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", default="xray.app.stats.command.StatsService")
    parser.add_argument("--max-age-ms", type=int, default=0)
    args = parser.parse_args()
    options = [("grpc.max_send_message_length", 64 << 20)]
    if args.max_age_ms:
        # The server says goodbye (GOAWAY) to every connection older than this.
        options += [("grpc.max_connection_age_ms", args.max_age_ms), ("grpc.max_connection_age_grace_ms", 200)]
    SERVER = grpc.server(futures.ThreadPoolExecutor(max_workers=4), options=options)
    handler = grpc.unary_unary_rpc_method_handler(query_stats)  # raw bytes both ways
    SERVER.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(args.service, {"QueryStats": handler}),))
    port = SERVER.add_insecure_port("127.0.0.1:0")
    SERVER.start()
    print("port %d" % port, flush=True)
    for line in sys.stdin:
        print(command(line), flush=True)
    SERVER.stop(0)


if __name__ == "__main__":
    main()
