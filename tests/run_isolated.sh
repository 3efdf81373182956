#!/bin/sh
# Runs a test command in a network namespace of its own with only loopback up. Tests listen on
# fixed ports (the reverse listeners' 17600 and 17599), and the client driver's socket lives in
# the abstract namespace, which is per network namespace: two test runs on one machine, or a
# test run beside a running client, never meet.
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' run_isolated "$@"
