#!/usr/bin/env python3
"""Times mailbroom against its peers on a real Dovecot, side by side, and checks their results.

For every scenario (count, delete all, filtered delete, filtered dry run) and every link (plain
loopback, and loopback through latency_proxy.py adding a 20 ms round trip) each contender runs R
times on a freshly seeded, byte-identical mailbox of N messages. A run is timed by the wall clock
from the start of the contender's process to its exit, and then the mailbox is checked: counts
and dry runs must leave every message, a delete all none, a filtered delete exactly the messages
the filter does not select. The result is a markdown table of medians with each one's ratio to
mpop's, printed and written to a file.

Contenders:
  mailbroom --no-pipelining  one command at a time, one filter at a time
  mailbroom                  default settings (pipelining where the server offers it)
  mailbroom --jobs=2         and two filter processes at once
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
# mpop reads its filter's exit status differently: 0 retrieves the message, 1 deletes it without
# retrieving ("kill"), 2 skips it (neither retrieved nor deleted). Same shell, same grep.
MPOP_FILTER = f"if {FILTER}; then exit 1; else exit 2; fi"

SCENARIOS = {
    "count": "count",
    "delete": "delete all",
    "filter-delete": "filtered delete",
    "filter-dry": "filtered dry run",
}
LINKS = {"loopback": "loopback", "proxy": "+20 ms"}
CONTENDERS = ("mailbroom-seq", "mailbroom", "mailbroom-jobs2", "mpop", "poplib")
TITLES = {
    "mailbroom-seq": "mailbroom --no-pipelining",
    "mailbroom": "mailbroom",
    "mailbroom-jobs2": "mailbroom --jobs=2",
    "mpop": "mpop",
    "poplib": "Python poplib",
}
MAILBROOM_OPTIONS = {
    "mailbroom-seq": ["--no-pipelining"],
    "mailbroom": [],
    "mailbroom-jobs2": ["--jobs=2"],
}
BASELINE = "mpop"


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

    def __init__(self, workdir, count):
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
        spam_names = corpus.write(self.pristine, count)
        self.all_names = frozenset(os.listdir(os.path.join(self.pristine, "new")))
        self.ham_names = self.all_names - spam_names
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
        shutil.rmtree(self.maildir)
        shutil.copytree(self.pristine, self.maildir)
        pop = poplib.POP3(LOOPBACK, self.port)
        try:
            pop.user(USER)
            pop.pass_(PASSWORD)
            count = pop.stat()[0]
        finally:
            pop.quit()
        if count != len(self.all_names):
            raise RuntimeError(f"the server counts {count} messages after seeding")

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


def mailbroom_command(binary, contender, scenario, port):
    mode = "-s" if scenario in ("count", "filter-dry") else "-d"
    command = [binary, *MAILBROOM_OPTIONS[contender], mode]
    if scenario.startswith("filter"):
        command.append("-e" + FILTER)
    return command + [f"{LOOPBACK}:{port}", USER, PASSWORD]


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
    command = ["mpop", "-C", config, f"--port={port}", "-Q"]
    return command + {
        "count": ["--status-only"],
        "delete": ["--killsize=0"],
        "filter-delete": ["--filter=" + MPOP_FILTER],
        "filter-dry": ["--keep", "--filter=" + MPOP_FILTER],
    }[scenario]


def poplib_command(scenario, port):
    command = [sys.executable, os.path.join(BENCH_DIR, "poplib_client.py"), scenario, LOOPBACK,
               str(port), USER, PASSWORD]
    return command + ([FILTER] if scenario.startswith("filter") else [])


def peak_resident_kib(pid):
    """The peak resident set of process pid so far (VmHWM), in KiB; 0 once it has gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def timed_run(command, log_path, timeout):
    """Runs command with its output in log_path; returns (seconds, exit status or None on a
    time-out, peak resident memory of the process in KiB). The process gets its own group so that
    a time-out also ends its filters. The wait blocks in waitpid: Popen.wait with a time-out
    polls, in steps of up to 50 ms, which would round every time up to the next step.

    The peak is the process's own (not its filters'), read from /proc/PID/status every 10 ms
    while it runs: getrusage's figure for a child counts the copy of this Python process it was
    before it ran the contender, which would hide the contender's own."""
    with open(log_path, "wb") as out:
        start = time.perf_counter()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                   start_new_session=True)
        expired = threading.Event()
        finished = threading.Event()
        peak = [0]

        def sample():
            while not finished.wait(0.01):
                peak[0] = max(peak[0], peak_resident_kib(process.pid))

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()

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
            finished.set()
            sampler.join()
        seconds = time.perf_counter() - start
        return seconds, None if expired.is_set() else status, peak[0]


def check(mailbox, scenario):
    """Returns None when the mailbox holds what the scenario must leave, else what is wrong."""
    left = mailbox.remaining()
    expected = {
        "count": mailbox.all_names,
        "delete": frozenset(),
        "filter-delete": mailbox.ham_names,
        "filter-dry": mailbox.all_names,
    }[scenario]
    if left == expected:
        return None
    lost_ham = len(mailbox.ham_names - left)
    kept_spam = len(left - mailbox.ham_names)
    return (f"{len(left)} messages left, {len(expected)} expected "
            f"({lost_ham} non-spam deleted, {kept_spam} spam kept)")


def cell(times, baseline):
    if times is None:
        return "n/a"
    if isinstance(times, str):
        return f"FAIL ({times})"
    median = statistics.median(times)
    if isinstance(baseline, list):
        return f"{median:.3f} s ({median / statistics.median(baseline):.2f}x)"
    return f"{median:.3f} s"


def table(results, scenarios, links, contenders):
    head = ["scenario", "link", *(TITLES[c] for c in contenders)]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for scenario in scenarios:
        for link in links:
            row = results[(scenario, link)]
            cells = [cell(row.get(c), row.get(BASELINE)) for c in contenders]
            lines.append("| " + " | ".join([SCENARIOS[scenario], LINKS[link], *cells]) + " |")
    return "\n".join(lines)


def memory_table(memory, scenarios, links, contenders):
    head = ["scenario", "link", *(TITLES[c] for c in contenders)]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for scenario in scenarios:
        for link in links:
            row = memory.get((scenario, link), {})
            cells = [f"{statistics.median(row[c]) / 1024:.1f} MiB" if c in row else "n/a"
                     for c in contenders]
            lines.append("| " + " | ".join([SCENARIOS[scenario], LINKS[link], *cells]) + " |")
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
        f"tagged spam), median of {args.runs} run(s), wall clock in seconds; in brackets the ratio "
        f"to mpop's median. +20 ms: through bench/latency_proxy.py, {args.delay_ms:g} ms each "
        "way.\n"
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
                        help="comma-separated subset (mpop is the baseline of the ratios)")
    parser.add_argument("--mailbroom", help="use this binary instead of building one")
    parser.add_argument("--build-dir", default=os.path.join(REPO_DIR, "build-bench"))
    parser.add_argument("--output", help="markdown file (default BUILD_DIR/results.md)")
    parser.add_argument("--timeout", type=float, default=900.0, help="seconds per run (900)")
    parser.add_argument("--memory", action="store_true",
                        help="add a table of each contender's peak resident memory")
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
    args.output = args.output or os.path.join(args.build_dir, "results.md")
    return args


def command_for(contender, scenario, port, binary, mpoprc):
    if contender in MAILBROOM_OPTIONS:
        return mailbroom_command(binary, contender, scenario, port)
    if contender == "mpop":
        return mpop_command(mpoprc, scenario, port)
    return poplib_command(scenario, port)


def run_all(args, binary, workdir):
    results = {}
    memory = {}  # (scenario, link) -> contender -> peak resident KiB of every good run
    raw = []
    failures = 0
    mailbox = Mailbox(workdir, args.messages)
    proxy = None
    try:
        if "proxy" in args.links:
            proxy = LatencyProxy(mailbox.port, args.delay_ms)
        ports = {"loopback": mailbox.port, "proxy": proxy.port if proxy else None}
        mpoprc = mpop_config(workdir)
        for scenario in args.scenarios:
            for link in args.links:
                row = results.setdefault((scenario, link), {})
                # Contenders take turns within each round, so that a slow spell of the shared
                # machine spreads over all of them rather than hitting one.
                for round_number in range(1, args.runs + 1):
                    for contender in args.contenders:
                        if isinstance(row.get(contender), str):
                            continue  # already failed in this cell
                        mailbox.reseed()
                        if os.path.exists(os.path.join(workdir, "mpop-uidls")):
                            os.remove(os.path.join(workdir, "mpop-uidls"))
                        command = command_for(contender, scenario, ports[link], binary, mpoprc)
                        log_path = os.path.join(
                            workdir, f"{scenario}-{link}-{contender}-{round_number}.log")
                        seconds, status, peak_kib = timed_run(command, log_path, args.timeout)
                        problem = None
                        if status is None:
                            problem = f"timed out after {args.timeout:g} s"
                        elif status != 0:
                            problem = f"exit status {status}"
                        else:
                            problem = check(mailbox, scenario)
                        raw.append({"scenario": scenario, "link": link, "contender": contender,
                                    "round": round_number, "seconds": seconds,
                                    "peak_kib": peak_kib, "problem": problem})
                        log(f"{SCENARIOS[scenario]:>16} {LINKS[link]:>8} {TITLES[contender]:>26}"
                            f" #{round_number}: {seconds:8.3f} s {peak_kib / 1024:7.1f} MiB"
                            + (f"  FAILED: {problem} (log: {log_path})" if problem else ""))
                        if problem:
                            failures += 1
                            row[contender] = problem
                        else:
                            row.setdefault(contender, []).append(seconds)
                            memory.setdefault((scenario, link), {}).setdefault(
                                contender, []).append(peak_kib)
        header = describe(args, mailbox, binary)
    finally:
        if proxy:
            proxy.stop()
        mailbox.stop()
    return results, raw, header, failures, memory


def interrupted(signal_number, frame):
    raise KeyboardInterrupt(f"signal {signal_number}")


def main():
    # Stop cleanly (Dovecot, the proxy and a running contender) on Ctrl-C and on kill, also when
    # started in the background, where the shell has SIGINT ignored.
    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    args = parse_args()
    binary = os.path.abspath(args.mailbroom) if args.mailbroom else build_mailbroom(args.build_dir)
    workdir = tempfile.mkdtemp(prefix="mailbroom-bench-")
    os.chmod(workdir, 0o755)  # Dovecot's mail processes run as another user
    failures = None  # stays None when the run breaks off: keep the folder for a look
    try:
        results, raw, header, failures, memory = run_all(args, binary, workdir)
    finally:
        if args.keep_temp or failures != 0:
            log(f"kept {workdir} (the output of every run is in its *.log files)")
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    report = header + "\n\n" + table(results, args.scenarios, args.links, args.contenders) + "\n"
    if args.memory:
        report += ("\nPeak resident memory of the contender's own process (median; its filters "
                   "not counted):\n\n"
                   + memory_table(memory, args.scenarios, args.links, args.contenders) + "\n")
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
