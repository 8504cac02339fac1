#!/usr/bin/env python3
"""A TCP relay on loopback that delays every byte by a fixed time in each direction.

It stands in for a distant POP3 server: a client connects to the relay, the relay connects to the
real server, and whatever either side sends reaches the other side DELAY seconds later. With a
delay of 10 ms each way a command and its reply take 20 ms longer than on plain loopback, about
what a provider a few hundred kilometres away costs.

The relay streams: each chunk that arrives is forwarded on its own as soon as its delay is over,
so a client that keeps many commands in flight sees them arrive spaced as it sent them, and a long
reply flows through without waiting for its end. Bytes leave in the order they came, per
direction. Bandwidth is not limited.

Each direction of each connection has a reader thread (receive, stamp with the time it may leave,
queue) and a writer thread (wait for the stamp, send); a closed or broken side ends both
directions. Only loopback addresses are used.

Usage: latency_proxy.py --target-port PORT [--listen-port PORT] [--delay-ms MS]
It prints "listening on PORT" on standard output once it accepts connections, and runs until it
is terminated.
"""

import argparse
import queue
import socket
import sys
import threading
import time

LOOPBACK = "127.0.0.1"
# Large enough that a chunk is rarely split by the relay itself; the kernel decides the rest.
CHUNK_BYTES = 65536


def _relay_direction(source, sink, delay, on_done, on_broken):
    """Copies source to sink, each chunk delayed by `delay` seconds, order kept; then half-closes
    sink. Calls on_done() when this direction has ended, and before that on_broken() when it ended
    on an error (a reset, a failed send) rather than an orderly end of the source."""
    pending = queue.SimpleQueue()

    def read():
        try:
            while True:
                data = source.recv(CHUNK_BYTES)
                pending.put((time.monotonic() + delay, data))
                if not data:
                    return
        except OSError:
            pending.put((time.monotonic(), None))

    def write():
        try:
            while True:
                due, data = pending.get()
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                if data is None:  # the source broke, after the chunks queued before it
                    on_broken()
                    break
                if not data:  # orderly end of the source: end the sink's direction too
                    sink.shutdown(socket.SHUT_WR)
                    break
                sink.sendall(data)
        except OSError:
            on_broken()
        on_done()

    for target in (read, write):
        threading.Thread(target=target, daemon=True).start()


def _serve_connection(client, target_port, delay):
    try:
        server = socket.create_connection((LOOPBACK, target_port))
    except OSError:
        client.close()
        return
    for sock in (client, server):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    lock = threading.Lock()
    remaining = [2]

    def break_both():
        # Unblocks the other direction's threads, so that a reset on one side ends the connection.
        for sock in (client, server):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def direction_done():
        with lock:
            remaining[0] -= 1
            last = remaining[0] == 0
        if last:
            client.close()
            server.close()

    _relay_direction(client, server, delay, direction_done, break_both)
    _relay_direction(server, client, delay, direction_done, break_both)


def serve(listener, target_port, delay):
    """Accepts connections on listener forever and relays each one to target_port."""
    while True:
        client, _ = listener.accept()
        _serve_connection(client, target_port, delay)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--target-port", type=int, required=True)
    parser.add_argument("--listen-port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--delay-ms", type=float, default=10.0, help="one-way delay")
    args = parser.parse_args()
    listener = socket.create_server((LOOPBACK, args.listen_port), backlog=16)
    print(f"listening on {listener.getsockname()[1]}", flush=True)
    try:
        serve(listener, args.target_port, args.delay_ms / 1000.0)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
