#!/usr/bin/env python3
"""End-to-end benchmark: data updates from a hub on loopback to a Python consumer.

A sender process (this file with --serve) plays the hub: it answers the WebSocket handshake
itself and streams pre-encoded frames with sendall (no per-message Python work while flooding):
one module update, then a fixed number of identical data updates. Two shapes:

    bulk   8 float32 columns of 256 samples and 256 timestamps (a frame of 10,443 bytes)
    small  1 float32 column of 16 samples and 16 timestamps (284 bytes)

Clients, each on its own connection:

    a_queue    plovan.sdk._sdk.connect_websocket, consumer taking (urn, dict) from a queue.Queue
    a_simple   the same with a queue.SimpleQueue as data queue
    b          single-threaded asyncio client with `websockets`, decoding the records with struct
               and numpy.frombuffer in its receiving loop
    b2         the same client in a background thread handing (urn, dict) to the consumer through
               a queue.Queue (what a Python stand-in for _sdk would do)
    p          single-threaded asyncio client with `picows` (the fastest pure-Python WebSocket
               client we know), decoding in its frame callback like b
    s          plovan.sdk.Client: subscribe, then stream.read() in a loop; the runtime copies each
               update's columns into the stream's native buffer without the GIL, and every read
               returns what is buffered as one chunk (the sender answers the subscription first)
    c          raw socket reader that only receives the bytes after the handshake (the ceiling)
    l          Lab Streaming Layer as a peer (no hub protocol): a pylsl outlet in a process of its
               own pushes each update as one chunk (samples x columns float32, all its samples
               stamped with local_clock() at the push), and a pylsl inlet here pulls them with
               pull_chunk(dest_obj=...) into a preallocated array (needs pylsl)

Every consumer touches one element of one array per update (the first sample of the first data
column when flooding, the first timestamp when measuring latency). Throughput: updates/s and MB/s
of WebSocket frames, the median of --repeat runs, the CPU time per update of each thread of
the client (Linux schedstat) and the peak resident memory of the process during each client's runs
(VmHWM, reset before each run through /proc/self/clear_refs). The first update of every flood is checked against what was sent.
Latency: at a steady --rate (1 kHz) the sender stamps CLOCK_MONOTONIC (shared by all processes)
into the first timestamp just before sendall; the consumer subtracts it from its own reading. Each
client's paced run is repeated --repeat times; p50, p90 and p99 are each the median of the runs.
The paced runs also give each client's CPU: this whole process's (every thread the client uses,
the module's native threads included; the sender is a process of its own) from the first update
to the last, in seconds and per delivered update.

Idle (--idle SECONDS, default 10): the CPU of a whole client process, in a process of its own,
holding one open connection to the sender while it sends nothing: a Client with one subscribed
stream and a reader blocked in read(), default liveness pings on (the sender answers them); then
a plain _sdk.connect_websocket connection with nothing reading its queues.

Fan-out (--fanout CONNS, default 16): a 64-channel device at --rate, one sample of each channel per
update (64 Number fields, 1 sample each), for --fanout-seconds (default 10): one connection, then
CONNS connections in one client process (a Client each, each with a reader thread blocked in
read()), fed by one sender process; the client process's CPU, every sample counted (none may be
lost), and CONNS connections' CPU against one's.

At the end a summary table sets each goal's figure (mostly a ratio within this run) against its
bound. The default run takes about 4.5 minutes on a 2-core machine.

    .venv/bin/python bench/e2e.py [--shape bulk|small|both] [--updates N] [--repeat R]
                                  [--latency-updates N] [--rate HZ] [--clients a_queue,b,...]
                                  [--latency-only] [--idle SECONDS] [--fanout CONNS]
                                  [--fanout-seconds S] [--quick] [--out PATH]

Results go to bench/results/e2e.json (or --out). Exit status 0 when every measurement ran (the
speed goals are reported, not enforced), 1 when one failed.

The code lives in bench/e2elib/ (one module per part: the sender, the CPU accounting, one per
client, the report; its __init__ lists them); this file is its entry point, for the benchmark and
for its child processes (--serve, --serve-fanout, --idle-client, --fanout-client, --lsl-outlet).
"""
from __future__ import annotations

import sys

import e2elib  # noqa: F401  (first: it keeps BLAS to one thread before NumPy loads)
from e2elib import client_lsl, fanout, idle, run, sender

if __name__ == "__main__":
    if sys.argv[1:] == ["--serve"]:
        sender.sender_main()
    elif sys.argv[1:2] == ["--idle-client"]:
        idle.idle_client_main(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    elif sys.argv[1:2] == ["--serve-fanout"]:
        sender.fanout_sender_main(int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1:2] == ["--fanout-client"]:
        fanout.fanout_client_main(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1:2] == ["--lsl-outlet"]:
        client_lsl.lsl_outlet_main(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        sys.exit(run.main(description=__doc__.split("\n\n")[0]))
