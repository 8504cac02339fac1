#!/usr/bin/env python3
"""Times mailbroom against its peers on a real Dovecot, side by side, and checks their results.

For every scenario (count, delete all, filtered delete, filtered dry run, match delete, and
mailbroom's rules by age and quota: older delete, keep newest, keep under) and every link (plain
loopback, and loopback through latency_proxy.py adding a 20 ms round trip) each contender runs R
times on a freshly seeded, byte-identical mailbox of N messages. A run is timed by the wall clock
from the start of the contender's process to its exit, and then the mailbox is checked: counts
and dry runs must leave every message, a delete all none, a filtered, match or older delete
exactly the messages the filter does not select, keep newest and keep under exactly the newest
tenth. The result is a markdown table of medians with each one's ratio to the floor's, and a table
of mailbroom's rules by age and quota against its own match delete and delete all, printed and
written to a file.

Contenders:
  mailbroom --no-pipelining  one command at a time, one filter at a time
  mailbroom                  default settings (pipelining where the server offers it)
  mailbroom --jobs=2         and two filter processes at once
  floor, floor --jobs=2      floor.c: the least a client can do (every phase in one write, no
                             shell, regexec in-process): the yardstick, not a contender to beat
  floor --exact              floor.c with the waits a client that keeps deletions exact must
                             make: CAPA first, STAT after PASS's reply, QUIT after the DELEs'
                             replies; when it runs, mailbroom's ratios are to it
  mpop                       the Debian package, configured for each scenario (see mpop_command)
  poplib                     poplib_client.py: a plain Python loop, one command at a time

Run it through bench/run.sh, which installs what is missing first. See bench/README.md.
"""

import argparse
import datetime
import json
import os
import platform
import poplib
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import corpus

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
LOOPBACK = "127.0.0.1"
USER, PASSWORD = "alice", "secret"

# The one filter of the benchmark: select the messages whose subject a scanner tagged. Every tool
# runs its filter through /bin/sh, so the shell and grep start once per message for all of them.
FILTER = "grep -q '^Subject: \\[SPAM\\]'"
# The same words for the floor, which starts the filter without a shell.
FILTER_WORDS = ["grep", "-q", "^Subject: \\[SPAM\\]"]
# The same rule, matched in-process: mailbroom --match (PCRE2), the floor with POSIX regexec.
MATCH = "^Subject: \\[SPAM\\]"
# mpop reads its filter's exit status differently: 0 retrieves the message, 1 deletes it without
# retrieving ("kill"), 2 skips it (neither retrieved nor deleted). Same shell, same grep.
MPOP_FILTER = f"if {FILTER}; then exit 1; else exit 2; fi"

SCENARIOS = {
    "count": "count",
    "delete": "delete all",
    "filter-delete": "filtered delete",
    "filter-dry": "filtered dry run",
    "match-delete": "match delete",
    "older-delete": "older delete",
    "keep-newest": "keep newest",
    "keep-under": "keep under",
}
# Scenarios of mailbroom's own rules, and the scenario each is measured against (for every
# mailbroom contender, in a table of their own): the age rule reads the same heads as the subject
# rule and selects the same messages; keeping the newest or keeping under a quota deletes all
# but the newest tenth, against deleting all (a tenth more DELEs, but no LIST).
OWN_BASELINES = {
    "older-delete": "match-delete",
    "keep-newest": "delete",
    "keep-under": "delete",
}
# The share of the mailbox that keep newest and keep under must leave: the newest tenth.
KEEP_SHARE = 10
LINKS = {"loopback": "loopback", "proxy": "+20 ms"}
CONTENDERS = ("mailbroom-seq", "mailbroom", "mailbroom-jobs2", "floor", "floor-exact",
              "floor-jobs2", "mpop", "poplib")
TITLES = {
    "mailbroom-seq": "mailbroom --no-pipelining",
    "mailbroom": "mailbroom",
    "mailbroom-jobs2": "mailbroom --jobs=2",
    "floor": "floor",
    "floor-exact": "floor --exact",
    "floor-jobs2": "floor --jobs=2",
    "mpop": "mpop",
    "poplib": "Python poplib",
}
MAILBROOM_OPTIONS = {
    "mailbroom-seq": ["--no-pipelining"],
    "mailbroom": [],
    "mailbroom-jobs2": ["--jobs=2"],
}
FLOOR_JOBS = {"floor": 1, "floor-exact": 1, "floor-jobs2": 2}


def log(text):
    print(text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as sock:
        sock.bind((LOOPBACK, 0))
        return sock.getsockname()[1]


def wait_for_greeting(port, seconds=10.0):
    """Waits until a POP3 server on port answers "+OK"; raises after `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((LOOPBACK, port), timeout=1) as sock:
                if sock.recv(64).startswith(b"+OK"):
                    return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError(f"no POP3 greeting on port {port}")


class Mailbox:
    """A throwaway Dovecot serving alice's Maildir, and the pristine copy it is reseeded from."""

    def __init__(self, workdir, count, anchor_day):
        self.dir = os.path.join(workdir, "dovecot")
        self.port = free_port()
        self.maildir = os.path.join(self.dir, "home", USER, "Maildir")
        self.pristine = os.path.join(workdir, "pristine")
        # The sandbox script writes the configuration; we run and stop Dovecot ourselves.
        subprocess.run(
            ["bash", "-c", '. "$0" && sandbox_config "$1" "$2"',
             os.path.join(REPO_DIR, "scripts", "dovecot-sandbox.sh"), self.dir, str(self.port)],
            check=True,
        )
        started = time.perf_counter()
        built = corpus.write(self.pristine, count, anchor_day)
        log(f"wrote {count} messages ({sum(built.sizes) / 1e6:.1f} MB) in "
            f"{time.perf_counter() - started:.1f} s")
        self.all_names = frozenset(built.names)
        self.ham_names = self.all_names - built.spam
        # Older delete: the age that selects exactly the tagged messages on the day of the run.
        self.anchor_day = anchor_day
        self.older_than_days = corpus.older_than_days(
            anchor_day, datetime.datetime.now(datetime.timezone.utc).date())
        # Keep newest and keep under leave the newest tenth (at least one message). The quota lies
        # halfway between what the newest tenth holds and what it holds with the next older
        # message, so that the oldest are deleted down to exactly the newest tenth even if the
        # server counted a message a few bytes differently from corpus.py.
        kept = max(1, count // KEEP_SHARE)
        self.newest_names = frozenset(built.names[count - kept:])
        newest_bytes = sum(built.sizes[count - kept:])
        next_older = built.sizes[count - kept - 1] if kept < count else 0
        self.keep_under = newest_bytes + next_older // 2
        self.reseeds = 0
        self.process = subprocess.Popen(
            ["dovecot", "-c", os.path.join(self.dir, "dovecot.conf"), "-F"],
            stdin=subprocess.DEVNULL,
        )
        try:
            wait_for_greeting(self.port)
        except BaseException:
            self.stop()
            raise

    def reseed(self):
        """Replaces the mailbox, Dovecot's index files included, by the pristine copy, and opens
        it once so that Dovecot builds its index before the timed run. (The first session on a
        fresh Maildir costs the server some 70 ms for 2,000 messages: it moves them from new/ to
        cur/ and numbers them. A real mailbox has long been indexed, and that time is the
        server's, not the client's.)"""
        started = time.perf_counter()
        shutil.rmtree(self.maildir)
        shutil.copytree(self.pristine, self.maildir)
        copied = time.perf_counter()
        pop = poplib.POP3(LOOPBACK, self.port)
        try:
            pop.user(USER)
            pop.pass_(PASSWORD)
            count = pop.stat()[0]
        finally:
            pop.quit()
        if count != len(self.all_names):
            raise RuntimeError(f"the server counts {count} messages after seeding")
        if self.reseeds == 0:  # once: what every run costs beside its own time
            log(f"reseeding takes {time.perf_counter() - started:.1f} s (copy "
                f"{copied - started:.1f} s, Dovecot's first session the rest)")
        self.reseeds += 1

    def remaining(self):
        """The names of the messages left; Dovecot appends ":2,FLAGS" when it moves one to cur/."""
        names = set()
        for sub in ("cur", "new"):
            folder = os.path.join(self.maildir, sub)
            names.update(name.split(":", 1)[0] for name in os.listdir(folder))
        return names

    def stop(self):
        self.process.terminate()
        self.process.wait()


class LatencyProxy:
    def __init__(self, target_port, delay_ms):
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(BENCH_DIR, "latency_proxy.py"),
             "--target-port", str(target_port), "--delay-ms", str(delay_ms)],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
        )
        line = self.process.stdout.readline()
        if not line.startswith("listening on "):
            raise RuntimeError("the latency proxy did not start")
        self.port = int(line.split()[-1])
        wait_for_greeting(self.port)

    def stop(self):
        self.process.terminate()
        self.process.wait()


def mailbroom_command(binary, contender, scenario, port, mailbox):
    mode = "-s" if scenario in ("count", "filter-dry") else "-d"
    command = [binary, *MAILBROOM_OPTIONS[contender], mode]
    if scenario.startswith("filter"):
        command.append("-e" + FILTER)
    if scenario == "match-delete":
        command.append("--match=" + MATCH)
    if scenario == "older-delete":
        command.append(f"--older-than={mailbox.older_than_days}d")
    if scenario == "keep-newest":
        command.append(f"--keep-newest={len(mailbox.newest_names)}")
    if scenario == "keep-under":
        command.append(f"--keep-under={mailbox.keep_under}")
    return command + [f"{LOOPBACK}:{port}", USER, PASSWORD]


def floor_command(binary, contender, scenario, port):
    """floor.c for each scenario; None where it has nothing to offer (a second job without a
    filter)."""
    jobs = FLOOR_JOBS[contender]
    if (jobs > 1 and not scenario.startswith("filter")) or scenario in OWN_BASELINES:
        return None  # no date parser, no LIST: mailbroom's own runs are the comparison
    server = [LOOPBACK, str(port), USER, PASSWORD]
    floor = [binary, "--exact"] if contender == "floor-exact" else [binary]
    if scenario.startswith("filter"):
        mode = "filter" if scenario == "filter-delete" else "filter-dry"
        return [*floor, mode, str(jobs), *server, *FILTER_WORDS]
    if scenario == "match-delete":
        return [*floor, "match", *server, MATCH]
    return [*floor, scenario, *server]


def mpop_config(workdir):
    """Writes mpop's configuration file (the password in it: mode 0600, as mpop demands)."""
    path = os.path.join(workdir, "mpoprc")
    with open(path, "w", encoding="utf-8") as out:
        out.write(
            "account default\n"
            f"host {LOOPBACK}\n"
            "tls off\n"
            "auth user\n"
            f"user {USER}\n"
            f"password {PASSWORD}\n"
            # Process every message, not only those it has not seen in an earlier run.
            "only_new off\n"
            f"uidls_file {os.path.join(workdir, 'mpop-uidls')}\n"
            # Nothing is ever delivered in these scenarios; mpop wants a delivery method anyway.
            f"delivery mbox {os.path.join(workdir, 'mpop-mbox')}\n"
        )
    os.chmod(path, 0o600)
    return path


def mpop_command(config, scenario, port):
    """mpop for each scenario; -Q prints the status lines but no progress per message.
    count:            -s (--status-only): STAT, LIST and UIDL, nothing retrieved or deleted.
    delete all:       --killsize=0: every message is larger than 0 bytes, so each is deleted
                      without being retrieved.
    filtered delete:  --filter: TOP n 0 for every message and the filter; exit 1 deletes, 2 skips.
    filtered dry run: --keep --filter: the same walk; --keep turns deletions into skips."""
    if scenario == "match-delete" or scenario in OWN_BASELINES:
        return None  # mpop has no in-process rules: its filtered delete is the comparison
    command = ["mpop", "-C", config, f"--port={port}", "-Q"]
    return command + {
        "count": ["--status-only"],
        "delete": ["--killsize=0"],
        "filter-delete": ["--filter=" + MPOP_FILTER],
        "filter-dry": ["--keep", "--filter=" + MPOP_FILTER],
    }[scenario]


def poplib_command(scenario, port):
    if scenario == "match-delete" or scenario in OWN_BASELINES:
        return None  # a filter per message is what it does; the filtered delete shows that
    command = [sys.executable, os.path.join(BENCH_DIR, "poplib_client.py"), scenario, LOOPBACK,
               str(port), USER, PASSWORD]
    return command + ([FILTER] if scenario.startswith("filter") else [])


def timed_run(command, log_path, timeout, memory=False):
    """Runs command with its output in log_path; returns (seconds, exit status or None on a
    time-out, peak resident memory in KB or None). The process gets its own group so that a
    time-out also ends its filters. The wait blocks in waitpid: Popen.wait with a time-out polls,
    in steps of up to 50 ms, which would round every time up to the next step. With `memory` the
    command runs under GNU time, which reports its peak resident set (its filters not included):
    the high-water mark of a process started straight from Python would count the interpreter's
    pages it was forked with."""
    peak_path = log_path + ".peak"
    if memory:
        command = ["/usr/bin/time", "-q", "-f", "%M", "-o", peak_path, *command]
    with open(log_path, "wb") as out:
        start = time.perf_counter()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                   start_new_session=True)
        expired = threading.Event()

        def kill():
            expired.set()
            os.killpg(process.pid, signal.SIGKILL)

        timer = threading.Timer(timeout, kill)
        timer.start()
        try:
            status = process.wait()
        except BaseException:  # interrupted: take the contender and its filters down too
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            raise
        finally:
            timer.cancel()
        seconds = time.perf_counter() - start
    peak_kb = None
    if memory and os.path.exists(peak_path):
        with open(peak_path, encoding="utf-8") as peak:
            peak_kb = int(peak.read().split()[-1])
    return seconds, None if expired.is_set() else status, peak_kb


def massif_run(command, log_path, timeout):
    """Runs command once more under valgrind's massif, untimed (massif slows it many times over);
    returns (exit status or None on a time-out, peak heap in bytes or None). The peak is the
    largest heap the process itself had in use at once (what malloc and new handed out, with
    malloc's own overhead), sampled at every allocation that could be a new peak; its filters are
    not traced. The resident set that --memory reports also counts the program's code, its
    libraries and its stack."""
    out_path = log_path + ".massif"
    # glibc's clean-up at exit crashes massif after PCRE2's JIT has run; it frees nothing the
    # peak depends on.
    _, status, _ = timed_run(["valgrind", "--tool=massif", "--quiet", "--run-libc-freeres=no",
                              f"--massif-out-file={out_path}", *command], log_path, timeout)
    peak = None
    heap = 0
    if os.path.exists(out_path):
        with open(out_path, encoding="utf-8") as out:
            for line in out:
                key, _, value = line.strip().partition("=")
                if key == "mem_heap_B":
                    heap = int(value)
                elif key == "mem_heap_extra_B":
                    peak = max(peak or 0, heap + int(value))
    return status, peak


def check(mailbox, scenario):
    """Returns None when the mailbox holds what the scenario must leave, else what is wrong."""
    left = mailbox.remaining()
    expected = {
        "count": mailbox.all_names,
        "delete": frozenset(),
        "filter-delete": mailbox.ham_names,
        "filter-dry": mailbox.all_names,
        "match-delete": mailbox.ham_names,
        "older-delete": mailbox.ham_names,
        "keep-newest": mailbox.newest_names,
        "keep-under": mailbox.newest_names,
    }[scenario]
    if left == expected:
        return None
    if scenario in ("keep-newest", "keep-under"):
        return (f"{len(left)} messages left, {len(expected)} expected "
                f"({len(expected - left)} of the newest deleted, "
                f"{len(left - expected)} older kept)")
    lost_ham = len(mailbox.ham_names - left)
    kept_spam = len(left - mailbox.ham_names)
    return (f"{len(left)} messages left, {len(expected)} expected "
            f"({lost_ham} non-spam deleted, {kept_spam} spam kept)")


def cell(times, baseline, memory=None, heap=None):
    if times is None:
        return "n/a"
    if isinstance(times, str):
        return f"FAIL ({times})"
    median = statistics.median(times)
    text = f"{median:.3f} s"
    if isinstance(baseline, list):
        text += f" ({median / statistics.median(baseline):.2f}x)"
    if memory:
        text += f", {max(memory) / 1024:.1f} MB"
    if heap:
        text += f", heap {heap / 1024 / 1024:.2f} MB"
    return text


def baseline_for(contender, row):
    """The floor's time that a contender is measured against: the floor with as many filters
    at once; for mailbroom, the exact floor when it ran (it waits where mailbroom must)."""
    if contender == "mailbroom-jobs2" and "floor-jobs2" in row:
        return row.get("floor-jobs2")
    if contender in MAILBROOM_OPTIONS and "floor-exact" in row:
        return row.get("floor-exact")
    return row.get("floor")


def table(results, scenarios, links, contenders, memory=None, heaps=None):
    head = ["scenario", "link", *(TITLES[c] for c in contenders)]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for scenario in scenarios:
        for link in links:
            row = results[(scenario, link)]
            peaks = (memory or {}).get((scenario, link), {})
            heap = (heaps or {}).get((scenario, link), {})
            cells = [cell(row.get(c), baseline_for(c, row), peaks.get(c), heap.get(c))
                     for c in contenders]
            lines.append("| " + " | ".join([SCENARIOS[scenario], LINKS[link], *cells]) + " |")
    return "\n".join(lines)


def own_table(results, scenarios, links, contenders):
    """mailbroom's rules by age and quota against its own runs of the scenario each is measured
    against (OWN_BASELINES), ratio of the medians; None when no such pair was run."""
    pairs = [(s, OWN_BASELINES[s]) for s in scenarios
             if s in OWN_BASELINES and OWN_BASELINES[s] in scenarios]
    mine = [c for c in contenders if c in MAILBROOM_OPTIONS]
    if not pairs or not mine:
        return None
    head = ["ratio of medians", "link", *(TITLES[c] for c in mine)]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for scenario, baseline in pairs:
        for link in links:
            cells = []
            for contender in mine:
                times = results[(scenario, link)].get(contender)
                base = results[(baseline, link)].get(contender)
                if isinstance(times, list) and isinstance(base, list):
                    cells.append(f"{statistics.median(times) / statistics.median(base):.2f}x")
                else:
                    cells.append("n/a")
            title = f"{SCENARIOS[scenario]} / {SCENARIOS[baseline]}"
            lines.append("| " + " | ".join([title, LINKS[link], *cells]) + " |")
    return "\n".join(lines)


def version_of(command):
    try:
        out = subprocess.run(command, capture_output=True, text=True).stdout
        return out.splitlines()[0].strip() if out else "?"
    except OSError:
        return "?"


def describe(args, mailbox, binary):
    commit = subprocess.run(["git", "-C", REPO_DIR, "describe", "--always", "--dirty"],
                            capture_output=True, text=True).stdout.strip() or "?"
    dovecot = version_of(["dovecot", "--version"])
    return (
        f"{len(mailbox.all_names)} messages ({len(mailbox.all_names) - len(mailbox.ham_names)} "
        f"tagged spam, dated more than {corpus.OLDER_THAN_DAYS} days before "
        f"{mailbox.anchor_day.isoformat()}; keep newest and keep under leave the newest "
        f"{len(mailbox.newest_names)}), median of {args.runs} run(s), wall clock in seconds; "
        "in brackets the ratio to the floor's median (mailbroom's to the exact floor's when it ran;"
        " with --jobs=2: to the floor's with two filters)"
        + (", then the largest peak resident memory of a run" if args.memory else "")
        + (", then the peak heap of one more run under valgrind's massif" if args.heap else "")
        + f". +20 ms: through bench/latency_proxy.py, {args.delay_ms:g} ms each way.\n"
        f"mailbroom {commit} ({binary}), {version_of(['mpop', '--version'])}, Dovecot {dovecot}, "
        f"Python {platform.python_version()}; {os.cpu_count()} CPUs, Linux {platform.release()}; "
        f"{datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}."
    )


def build_mailbroom(build_dir):
    log(f"building mailbroom (Release) in {build_dir}")
    subprocess.run(["cmake", "-S", REPO_DIR, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DMAILBROOM_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j2"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "mailbroom")


def build_floor(build_dir):
    os.makedirs(build_dir, exist_ok=True)
    binary = os.path.join(build_dir, "floor")
    subprocess.run(["cc", "-O2", "-o", binary, os.path.join(BENCH_DIR, "floor.c"), "-lpthread"],
                   check=True)
    return binary


def pick(text, allowed, name):
    chosen = [item.strip() for item in text.split(",") if item.strip()]
    unknown = [item for item in chosen if item not in allowed]
    if unknown or not chosen:
        raise SystemExit(f"--{name}: choose from {', '.join(allowed)}")
    return [item for item in allowed if item in chosen]


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--messages", "-n", type=int, default=2000, help="mailbox size (2000)")
    parser.add_argument("--runs", "-r", type=int, default=5, help="runs per cell; median (5)")
    parser.add_argument("--quick", action="store_true", help="smoke check: 200 messages, 1 run")
    parser.add_argument("--delay-ms", type=float, default=10.0,
                        help="one-way delay of the +20 ms link (10)")
    parser.add_argument("--scenarios", default=",".join(SCENARIOS), help="comma-separated subset")
    parser.add_argument("--links", default=",".join(LINKS), help="comma-separated subset")
    parser.add_argument("--contenders", default=",".join(CONTENDERS),
                        help="comma-separated subset (the floor is the baseline of the ratios)")
    parser.add_argument("--corpus-date", type=datetime.date.fromisoformat,
                        help="YYYY-MM-DD: date the messages back from this day rather than today"
                             " (UTC), to build the same bytes again another day; older delete"
                             " still selects exactly the tagged ones")
    parser.add_argument("--mailbroom", help="use this binary instead of building one")
    parser.add_argument("--build-dir", default=os.path.join(REPO_DIR, "build-bench"))
    parser.add_argument("--output", help="markdown file (default BUILD_DIR/results.md)")
    parser.add_argument("--timeout", type=float, default=900.0, help="seconds per run (900)")
    parser.add_argument("--memory", action="store_true",
                        help="add each cell's largest peak resident memory to the table")
    parser.add_argument("--heap", action="store_true",
                        help="run mailbroom once more per cell under valgrind's massif (untimed)"
                             " and add its peak heap to the table")
    parser.add_argument("--keep-temp", action="store_true",
                        help="keep the temporary folder (Dovecot, logs of every run)")
    args = parser.parse_args()
    if args.quick:
        args.messages, args.runs = 200, 1
    if args.messages < 1 or args.runs < 1:
        parser.error("--messages and --runs must be at least 1")
    args.scenarios = pick(args.scenarios, list(SCENARIOS), "scenarios")
    args.links = pick(args.links, list(LINKS), "links")
    args.contenders = pick(args.contenders, list(CONTENDERS), "contenders")
    today = datetime.datetime.now(datetime.timezone.utc).date()
    args.corpus_date = args.corpus_date or today
    if args.corpus_date > today:
        parser.error("--corpus-date: messages dated ahead of the run are never old")
    args.output = args.output or os.path.join(args.build_dir, "results.md")
    return args


def command_for(contender, scenario, port, binary, mpoprc, floor, mailbox):
    if contender in MAILBROOM_OPTIONS:
        return mailbroom_command(binary, contender, scenario, port, mailbox)
    if contender in FLOOR_JOBS:
        return floor_command(floor, contender, scenario, port)
    if contender == "mpop":
        return mpop_command(mpoprc, scenario, port)
    return poplib_command(scenario, port)


def measure_heaps(args, mailbox, scenario, link, port, binary, floor, mpoprc, workdir, row,
                  heap):
    """With --heap: one more run of each mailbroom contender for the cell, under massif; fills
    `heap` with each one's peak in bytes. Returns the number of those runs that failed."""
    failures = 0
    for contender in args.contenders:
        if contender not in MAILBROOM_OPTIONS:
            continue
        command = command_for(contender, scenario, port, binary, mpoprc, floor, mailbox)
        if command is None or isinstance(row.get(contender), str):
            continue
        mailbox.reseed()
        log_path = os.path.join(workdir, f"{scenario}-{link}-{contender}-heap.log")
        status, peak = massif_run(command, log_path, args.timeout)
        problem = (f"exit status {status} under massif" if status != 0
                   else check(mailbox, scenario) or (None if peak else "massif wrote no peak"))
        log(f"{SCENARIOS[scenario]:>16} {LINKS[link]:>8} {TITLES[contender]:>26} heap: "
            + (f"{peak / 1024 / 1024:.2f} MB" if peak else "?")
            + (f"  FAILED: {problem} (log: {log_path})" if problem else ""))
        if problem:
            failures += 1
        else:
            heap[contender] = peak
    return failures


def run_all(args, binary, floor, workdir):
    results = {}
    memory = {}
    heaps = {}
    raw = []
    failures = 0
    mailbox = Mailbox(workdir, args.messages, args.corpus_date)
    proxy = None
    try:
        if "proxy" in args.links:
            proxy = LatencyProxy(mailbox.port, args.delay_ms)
        ports = {"loopback": mailbox.port, "proxy": proxy.port if proxy else None}
        mpoprc = mpop_config(workdir)
        for scenario in args.scenarios:
            for link in args.links:
                row = results.setdefault((scenario, link), {})
                peaks = memory.setdefault((scenario, link), {})
                # Contenders take turns within each round, so that a slow spell of the shared
                # machine spreads over all of them rather than hitting one.
                for round_number in range(1, args.runs + 1):
                    for contender in args.contenders:
                        if isinstance(row.get(contender), str):
                            continue  # already failed in this cell
                        command = command_for(contender, scenario, ports[link], binary, mpoprc,
                                              floor, mailbox)
                        if command is None:
                            continue  # not a workload this contender has
                        mailbox.reseed()
                        if os.path.exists(os.path.join(workdir, "mpop-uidls")):
                            os.remove(os.path.join(workdir, "mpop-uidls"))
                        log_path = os.path.join(
                            workdir, f"{scenario}-{link}-{contender}-{round_number}.log")
                        seconds, status, peak_kb = timed_run(command, log_path, args.timeout,
                                                             args.memory)
                        problem = None
                        if status is None:
                            problem = f"timed out after {args.timeout:g} s"
                        elif status != 0:
                            problem = f"exit status {status}"
                        else:
                            problem = check(mailbox, scenario)
                        raw.append({"scenario": scenario, "link": link, "contender": contender,
                                    "round": round_number, "seconds": seconds,
                                    "peak_rss_kb": peak_kb, "problem": problem})
                        log(f"{SCENARIOS[scenario]:>16} {LINKS[link]:>8} {TITLES[contender]:>26}"
                            f" #{round_number}: {seconds:8.3f} s"
                            + (f" {peak_kb / 1024:6.1f} MB" if peak_kb else "")
                            + (f"  FAILED: {problem} (log: {log_path})" if problem else ""))
                        if problem:
                            failures += 1
                            row[contender] = problem
                        else:
                            row.setdefault(contender, []).append(seconds)
                            if peak_kb:
                                peaks.setdefault(contender, []).append(peak_kb)
                if args.heap:
                    failures += measure_heaps(args, mailbox, scenario, link, ports[link], binary,
                                              floor, mpoprc, workdir, row,
                                              heaps.setdefault((scenario, link), {}))
        header = describe(args, mailbox, binary)
    finally:
        if proxy:
            proxy.stop()
        mailbox.stop()
    return results, memory, heaps, raw, header, failures


def interrupted(signal_number, frame):
    raise KeyboardInterrupt(f"signal {signal_number}")


def main():
    # Stop cleanly (Dovecot, the proxy and a running contender) on Ctrl-C and on kill, also when
    # started in the background, where the shell has SIGINT ignored.
    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    args = parse_args()
    binary = os.path.abspath(args.mailbroom) if args.mailbroom else build_mailbroom(args.build_dir)
    floor = build_floor(args.build_dir)
    workdir = tempfile.mkdtemp(prefix="mailbroom-bench-")
    os.chmod(workdir, 0o755)  # Dovecot's mail processes run as another user
    failures = None  # stays None when the run breaks off: keep the folder for a look
    try:
        results, memory, heaps, raw, header, failures = run_all(args, binary, floor, workdir)
    finally:
        if args.keep_temp or failures != 0:
            log(f"kept {workdir} (the output of every run is in its *.log files)")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    report = (header + "\n\n" + table(results, args.scenarios, args.links, args.contenders,
                                        memory if args.memory else None, heaps) + "\n")
    own = own_table(results, args.scenarios, args.links, args.contenders)
    if own:
        report += ("\nmailbroom's rules by age and quota against its own runs (ratio of the "
                   "medians):\n\n" + own + "\n")
    print(report)
    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    with open(args.output, "w", encoding="utf-8") as out:
        out.write(report)
    with open(os.path.splitext(args.output)[0] + ".json", "w", encoding="utf-8") as out:
        json.dump(raw, out, indent=1)
    log(f"written to {args.output} (every run's time in {os.path.splitext(args.output)[0]}.json)")
    if failures:
        log(f"{failures} run(s) left the wrong messages or failed: see FAIL in the table")
    return 1 if failures else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        log("interrupted")
        sys.exit(130)
