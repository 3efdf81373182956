"""A group of idle Python test hubs for bench/many_servers.py: several groups run as separate
processes, so the hubs' own interpreter is not what limits how fast a client connects.

  idle_hubs.py FIRST COUNT

Prints "PORTS p1 p2 ...", then, once every hub's first connection has sent MSG_CLIENT_READY,
"READY <time.monotonic() of the last MSG_CLIENT_READY>". Ends when standard input closes or
gives a line."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))

from protocol_server import HubBehaviour, HubServer, MsgType  # noqa: E402


def main(first, count):
    hubs = [HubServer(HubBehaviour(serial=f"MANY{i:04d}", name=f"Many {i}", hostname=f"many{i}"))
            for i in range(first, first + count)]
    print("PORTS", *[h.port for h in hubs], flush=True)
    last = 0.0
    for hub in hubs:
        session = hub.wait_session(1, timeout=120)
        session.wait_for(MsgType.CLIENT_READY, timeout=120)
        stamps = [e.timestamp for e in list(session.peer.received)
                  if e.frame and e.frame.message.type == MsgType.CLIENT_READY]
        last = max([last] + stamps)
    print(f"READY {last:.6f}", flush=True)
    sys.stdin.readline()
    for hub in hubs:
        hub.close()


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
