"""The server side of the auto-use benchmark (bench_auto_use): SERVERS Python test hubs on
loopback, each with DEVICES devices. Once every hub's client connection has sent
MSG_CLIENT_READY, all hubs announce all their devices free at once; then the hubs count the
MSG_USE_DEVICE requests that arrive.

Prints, one per line: "PORTS p1 p2 ...", "ANNOUNCED <first> <last>" (time.monotonic() of the
first and the last announcement sent), then "RESULT <uses> <expected> <first use> <last use>
<duplicates>" when every device was asked for or after the time limit. Times are CLOCK_MONOTONIC
seconds, the clock of the C++ side's steady_clock."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))

import protocol_messages as pm  # noqa: E402
from protocol_server import HubBehaviour, HubServer, MsgType  # noqa: E402


def main(servers, devices, limit=30.0):
    hubs = [HubServer(HubBehaviour(serial=f"BENCH{i:03d}", name=f"Bench {i}", hostname=f"bench{i}"))
            for i in range(servers)]
    print("PORTS", *[h.port for h in hubs], flush=True)
    sessions = []
    for h in hubs:
        session = h.wait_session(1, timeout=60)
        session.wait_for(MsgType.CLIENT_READY, timeout=60)
        sessions.append(session)
    announcements = [(s, pm.device_info(address, state=0x01)) for address in range(1, devices + 1) for s in sessions]
    first = time.monotonic()
    for session, message in announcements:
        session.send(message)
    last = time.monotonic()
    print(f"ANNOUNCED {first:.6f} {last:.6f}", flush=True)

    expected = servers * devices
    deadline = time.monotonic() + limit
    while True:
        stamps = [(e.timestamp, e.frame.message.device_address, n) for n, s in enumerate(sessions)
                  for e in list(s.peer.received) if e.frame and e.frame.message.type == MsgType.USE_DEVICE]
        if len(stamps) >= expected or time.monotonic() > deadline:
            break
        time.sleep(0.01)
    time.sleep(0.5)  # any duplicate would come now
    stamps = [(e.timestamp, e.frame.message.device_address, n) for n, s in enumerate(sessions)
              for e in list(s.peer.received) if e.frame and e.frame.message.type == MsgType.USE_DEVICE]
    distinct = {(address, n) for _, address, n in stamps}
    times = sorted(t for t, _, _ in stamps) or [0.0]
    print(f"RESULT {len(distinct)} {expected} {times[0]:.6f} {times[-1]:.6f} {len(stamps) - len(distinct)}", flush=True)
    sys.stdin.readline()  # the client side says when the hubs may go
    for h in hubs:
        h.close()


if __name__ == "__main__":
    main(int(sys.argv[1]), int(sys.argv[2]))
