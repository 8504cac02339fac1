#!/usr/bin/env python3
"""Times one night of cron on many mailboxes: `mailbroom --all-accounts --parallel=P` over an
accounts file of N accounts, all on one throwaway Dovecot whose users come from a passwd-file.

For every P, R times: the mailboxes are replaced by a pristine copy (M small messages each, indexed
once by Dovecot as a long-used mailbox is), then mailbroom counts them ("status" accounts) or
empties them ("delete" accounts), timed by the wall clock from its start to its exit. After a
delete every mailbox must be empty, after a count every message must be there; a run that fails
or leaves the wrong messages makes the exit status 1. Beside each, the same job done by Python's
poplib in P threads (login, STAT, the DELEs, QUIT: no more than the server must do) shows what the
server itself costs. Prints a markdown table of medians.

Run it through bench/run-accounts.sh, which installs what is missing first.
"""

import argparse
import concurrent.futures
import os
import poplib
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)

import bench  # noqa: E402  (the Dovecot sandbox, the build, the port helpers)

PASSWORD = "secret"
MODES = ("status", "delete")


def log(text):
    print(text, file=sys.stderr, flush=True)


def user_name(index):
    return f"user{index:04d}"


def message(user, number):
    return (f"From: sender{number}@example.org\r\nTo: {user}@example.org\r\n"
            f"Subject: note {number} for {user}\r\nMessage-ID: <{number}.{user}@example.org>\r\n"
            f"\r\nA short body line for message {number}.\r\n").encode()


class Mailboxes:
    """A Dovecot serving N users' Maildirs, and the pristine copy they are reseeded from."""

    def __init__(self, workdir, accounts, messages):
        self.dir = os.path.join(workdir, "dovecot")
        self.port = bench.free_port()
        self.users = [user_name(i) for i in range(accounts)]
        self.messages = messages
        subprocess.run(
            ["bash", "-c", '. "$0" && sandbox_config "$1" "$2"',
             os.path.join(bench.REPO_DIR, "scripts", "dovecot-sandbox.sh"), self.dir,
             str(self.port)],
            check=True,
        )
        with open(os.path.join(self.dir, "passwd"), "w") as passwd:
            for user in self.users:
                passwd.write(f"{user}:{{PLAIN}}{PASSWORD}\n")
        self.home = os.path.join(self.dir, "home")
        self.pristine = os.path.join(workdir, "pristine")
        for user in self.users:
            for sub in ("cur", "new", "tmp"):
                os.makedirs(os.path.join(self.pristine, user, "Maildir", sub))
            for number in range(messages):
                path = os.path.join(self.pristine, user, "Maildir", "new",
                                    f"1700000000.M{number}P1.bench")
                with open(path, "wb") as out:
                    out.write(message(user, number))
        self.process = subprocess.Popen(
            ["dovecot", "-c", os.path.join(self.dir, "dovecot.conf"), "-F"],
            stdin=subprocess.DEVNULL)
        try:
            bench.wait_for_greeting(self.port)
        except BaseException:
            self.stop()
            raise

    def reseed(self):
        """Replaces every mailbox by the pristine copy and opens each once, so that Dovecot has
        indexed it before the timed run."""
        shutil.rmtree(self.home)
        shutil.copytree(self.pristine, self.home)
        subprocess.run(["chmod", "-R", "a+rwX", self.home], check=True)
        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            list(pool.map(self.open_once, self.users))

    def open_once(self, user, delete=False):
        """One plain session: the login, STAT, and with `delete` a DELE for every message."""
        pop = poplib.POP3(bench.LOOPBACK, self.port)
        try:
            pop.user(user)
            pop.pass_(PASSWORD)
            count = pop.stat()[0]
            for number in range(1, count + 1 if delete else 1):
                pop.dele(number)
        finally:
            pop.quit()

    def yardstick(self, mode, parallel):
        """The same job done by Python's poplib in `parallel` threads: what the server costs.
        Returns the wall clock seconds and the CPU seconds (user and system) this process took."""
        cpu = cpu_seconds(resource.RUSAGE_SELF)
        start = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=parallel) as pool:
            list(pool.map(lambda user: self.open_once(user, mode == "delete"), self.users))
        return time.monotonic() - start, cpu_seconds(resource.RUSAGE_SELF) - cpu

    def counts(self):
        left = []
        for user in self.users:
            maildir = os.path.join(self.home, user, "Maildir")
            left.append(sum(len(os.listdir(os.path.join(maildir, sub))) for sub in ("cur", "new")))
        return left

    def stop(self):
        self.process.terminate()
        self.process.wait()


def write_accounts(path, mailboxes, mode):
    with open(path, "w") as out:
        for user in mailboxes.users:
            out.write(f'[{user}]\nserver = "{bench.LOOPBACK}:{mailboxes.port}"\n'
                      f'user = "{user}"\npassword-env = "MAILBOX_PASSWORD"\nmode = "{mode}"\n\n')
    os.chmod(path, 0o600)


def cpu_seconds(who):
    usage = resource.getrusage(who)
    return usage.ru_utime + usage.ru_stime


def timed(command, timeout):
    """Runs `command`: its wall clock seconds, the CPU seconds it and every process it waited
    for took (user and system), and its result."""
    environment = dict(os.environ, MAILBOX_PASSWORD=PASSWORD)
    cpu = cpu_seconds(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    result = subprocess.run(command, env=environment, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=timeout)
    return time.monotonic() - start, cpu_seconds(resource.RUSAGE_CHILDREN) - cpu, result


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--accounts", type=int, default=1000, help="accounts (default 1000)")
    parser.add_argument("--messages", type=int, default=5,
                        help="messages in each mailbox (default 5)")
    parser.add_argument("--parallel", default="1,8,64",
                        help="the --parallel values to time, comma-separated (default 1,8,64)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each (default 3)")
    parser.add_argument("--mailbroom", help="the program to time (default: build it)")
    parser.add_argument("--timeout", type=float, default=1800, help="seconds a run may take")
    args = parser.parse_args()
    if not 1 <= args.accounts <= 9999 or not 1 <= args.messages <= 1000 or args.runs < 1:
        parser.error("--accounts 1..9999, --messages 1..1000, --runs 1 or more")
    try:
        args.parallel = [int(p) for p in args.parallel.split(",")]
    except ValueError:
        parser.error("--parallel takes numbers")
    return args


def main():
    args = parse_args()
    binary = args.mailbroom or bench.build_mailbroom(os.path.join(bench.REPO_DIR, "build-bench"))
    workdir = tempfile.mkdtemp(prefix="mailbroom-accounts-bench-")
    os.chmod(workdir, 0o755)  # Dovecot's own users read the passwd-file and the mailboxes
    failed = False
    mailboxes = Mailboxes(workdir, args.accounts, args.messages)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        results = {}
        for mode in MODES:
            accounts_file = os.path.join(workdir, f"{mode}.toml")
            write_accounts(accounts_file, mailboxes, mode)
            want = 0 if mode == "delete" else args.messages
            for parallel in args.parallel:
                times, cpus, plain, plain_cpus = [], [], [], []
                # mailbroom and poplib take turns, in the order AB BA AB ..., so that a server
                # that slows down (or speeds up) over the minutes weighs on both alike.
                for run in range(args.runs):
                    for contender in (("mailbroom", "poplib") if run % 2 == 0
                                      else ("poplib", "mailbroom")):
                        # A count changes nothing: the mailboxes are seeded once for the counts.
                        if mode == "delete" or not results and not times and not plain:
                            mailboxes.reseed()
                        if contender == "poplib":
                            seconds, cpu = mailboxes.yardstick(mode, parallel)
                            plain.append(seconds)
                            plain_cpus.append(cpu)
                            if [n for n in mailboxes.counts() if n != want]:
                                raise RuntimeError("the poplib yardstick left the wrong messages")
                            continue
                        command = [binary, f"--config={accounts_file}", "--all-accounts",
                                   f"--parallel={parallel}", "--quiet"]
                        seconds, cpu, result = timed(command, args.timeout)
                        wrong = [n for n in mailboxes.counts() if n != want]
                        if result.returncode != 0 or wrong:
                            failed = True
                            log(f"{mode} --parallel={parallel}: exit {result.returncode}, "
                                f"{len(wrong)} mailboxes wrong; {result.stderr[-400:]!r}")
                        times.append(seconds)
                        cpus.append(cpu)
                    log(f"{mode} --parallel={parallel} run {run + 1}: {times[-1]:.2f} s, "
                        f"poplib {plain[-1]:.2f} s")
                results[(mode, parallel)] = statistics.median(times)
                results[(mode, parallel, "cpu")] = statistics.median(cpus)
                results[(mode, parallel, "poplib")] = statistics.median(plain)
                results[(mode, parallel, "poplib", "cpu")] = statistics.median(plain_cpus)
        print(f"{args.accounts} accounts of {args.messages} messages on one local Dovecot, "
              f"medians of {args.runs}:\n")
        print("| --parallel | count all (status) | poplib, as many threads | empty all (delete) | "
              "poplib, as many threads | per account (delete) | client CPU per account "
              "(delete): mailbroom, poplib |")
        print("|---|---|---|---|---|---|---|")
        for parallel in args.parallel:
            cells = [results[key] for key in (("status", parallel), ("status", parallel, "poplib"),
                                              ("delete", parallel), ("delete", parallel, "poplib"))]
            cpu = [results[("delete", parallel, "cpu")] / args.accounts * 1000,
                   results[("delete", parallel, "poplib", "cpu")] / args.accounts * 1000]
            print(f"| {parallel} | " + " | ".join(f"{seconds:.2f} s" for seconds in cells) +
                  f" | {cells[2] / args.accounts * 1000:.1f} ms | {cpu[0]:.2f} ms, "
                  f"{cpu[1]:.2f} ms |")
    finally:
        mailboxes.stop()
        # A run that failed or broke off keeps its folder, Dovecot's log in it.
        if not failed and sys.exc_info()[0] is None:
            shutil.rmtree(workdir, ignore_errors=True)
        else:
            log(f"kept {workdir}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
