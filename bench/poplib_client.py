#!/usr/bin/env python3
"""The benchmark's "plain script" contender: what a user would write with Python's poplib.

One command at a time, each waiting for its reply (poplib has no pipelining):
  count          USER, PASS, STAT, QUIT
  delete         USER, PASS, STAT, DELE 1..n, QUIT
  filter-delete  USER, PASS, STAT, per message TOP n 0 and the filter, DELE when it exits 0; QUIT
  filter-dry     the same walk without any DELE

The filter is a shell command (run through /bin/sh, like the other contenders do) that reads the
message's header and the blank line after it on standard input; exit status 0 selects the message.

Usage: poplib_client.py MODE HOST PORT USER PASSWORD [FILTER]
Exit status 0 on success, 1 on a POP3 error or bad usage.
"""

import poplib
import subprocess
import sys

MODES = ("count", "delete", "filter-delete", "filter-dry")


def selected(pop, number, filter_command):
    """Runs the filter on message `number`'s head; True when it exits 0."""
    _, lines, _ = pop.top(number, 0)
    head = b"".join(line + b"\r\n" for line in lines)
    return subprocess.run(filter_command, shell=True, input=head).returncode == 0


def main(argv):
    if len(argv) not in (6, 7) or argv[1] not in MODES:
        print(__doc__, file=sys.stderr)
        return 1
    mode, host, port, user, password = argv[1], argv[2], int(argv[3]), argv[4], argv[5]
    filter_command = argv[6] if len(argv) == 7 else None
    if mode.startswith("filter") and filter_command is None:
        print("a filter mode needs a FILTER", file=sys.stderr)
        return 1
    try:
        pop = poplib.POP3(host, port)
        pop.user(user)
        pop.pass_(password)
        count, _ = pop.stat()
        if mode == "count":
            print(f"{count} messages")
        elif mode == "delete":
            for number in range(1, count + 1):
                pop.dele(number)
        else:
            for number in range(1, count + 1):
                if selected(pop, number, filter_command) and mode == "filter-delete":
                    pop.dele(number)
        pop.quit()
    except (poplib.error_proto, OSError) as error:
        print(f"poplib_client: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
