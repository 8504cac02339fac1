#!/usr/bin/env python3
"""The server matrix: runs mailbroom against real POP3 servers, one at a time, and prints a table of
behaviour by server ("pass", "fail" or "not offered").

Each server has a sandbox, scripts/servers/NAME.sh, that defines server_install, server_version,
server_start DIR, server_fill DIR FILE... and server_stop DIR (scripts/servers/README.md). The
sandbox is sourced by a bash of its own (sandbox_shell.sh), which runs the functions this script
asks for one at a time and calls server_stop when it ends, however it ends.

Every behaviour starts from a freshly filled mailbox (the corpus below) and, after a run that may
delete, reads what is left with Python's poplib (a peer that is not mailbroom) and compares the
Subjects with those that must survive. The first promise is the one checked everywhere: nothing
is deleted that the rule did not select.
"""

import argparse
import email.utils
import fcntl
import json
import os
import poplib
import re
import shlex
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
LOCK_FILE = "/run/lock/mailbroom-servers.lock"
ALL_SERVERS = ["dovecot", "courier", "cyrus", "mailutils", "popa3d", "solid-pop3d"]

# Bounds that only stop a run that hangs: none is near what a run takes (seconds at most). A
# session that hangs past them is a failure, not a slow machine.
RUN_LIMIT_SECONDS = 240  # mailbroom's own --max-time for every run
PROCESS_LIMIT_SECONDS = 300  # then the process is killed
SANDBOX_LIMIT_SECONDS = 1800  # one sandbox function (an install may download)
POPLIB_TIMEOUT_SECONDS = 60

PASS, FAIL, NOT_OFFERED, NOT_RUN = "pass", "fail", "not offered", "not run"

# The rules' thresholds, far from every message's size and age so that a server's own additions
# (Mailutils adds X-UIDL and Status, Cyrus a Received field) never move a message across them.
LARGER_THAN = "10k"
KEEP_UNDER = "40k"
OLDER_THAN = "30d"
KEEP_NEWEST = 3
SPAM_FILTER = r"grep -q '^Subject: \[SPAM\]'"
MATCH_RULE = r"^Subject: (Invoice|Meeting)"


def _body(kilobytes, word):
    line = (word + " ") * (75 // (len(word) + 1))
    return "".join(line.rstrip() + "\n" for _ in range(kilobytes * 1024 // 76 + 1))


def corpus(now):
    """The test mailbox, message 1 first: (subject, received dates topmost first, date, body).

    Chosen so that each rule selects its own subset:
      -e (SPAM filter)        1 5
      --match                 3 6
      --larger-than=10k       4 5
      --older-than received   1 3 6   (message 2's topmost Received is recent, one below is old;
                                       6 has no Received: its Date counts)
      --older-than date       1 2 6
      --keep-newest=3         1-5
      --keep-under=40k        1-4     (the oldest until the rest is at most 40 KiB)
    """
    ago = lambda days: now - timedelta(days=days)
    return [
        ("[SPAM] Cheap watches", [ago(90)], ago(90), "Buy now.\n"),
        ("Weekly report 48", [ago(2), ago(70)], ago(60), "All is well.\n"),
        ("Invoice 2026-11", [ago(60)], ago(1), "Please pay.\n"),
        ("Holiday photos", [], ago(5), _body(30, "photo")),
        ("[SPAM] Lottery winner", [ago(3)], ago(3), _body(20, "money")),
        ("Meeting notes", [], ago(45), "Notes.\n"),
        ("Build failed", [ago(1)], ago(1), "Red.\n"),
        ("Newsletter December", [ago(0.5)], ago(0.5), "News.\n"),
    ]


def message_text(number, subject, received, date, body):
    lines = []
    for i, when in enumerate(received):
        lines.append(
            f"Received: from relay{i}.example.net (relay{i}.example.net [192.0.2.{i + 1}])\n"
            f"\tby mx.example.org with ESMTP id M{number}R{i}; {email.utils.format_datetime(when)}"
        )
    lines += [
        f"From: Sender {number} <sender{number}@example.net>",
        "To: alice@example.org",
        f"Subject: {subject}",
        f"Date: {email.utils.format_datetime(date)}",
        f"Message-ID: <matrix.{number}.{int(date.timestamp())}@example.net>",
        "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=us-ascii",
    ]
    return "\n".join(lines) + "\n\n" + body


SUBJECTS = [m[0] for m in corpus(datetime.now(timezone.utc))]


def subjects_of(numbers):
    return sorted(SUBJECTS[n - 1] for n in numbers)


def all_but(numbers):
    return subjects_of(n for n in range(1, len(SUBJECTS) + 1) if n not in numbers)


class Failure(Exception):
    pass


class Sandbox:
    """A bash that sourced scripts/servers/NAME.sh and runs its functions on request."""

    def __init__(self, name, work):
        self.name = name
        self.work = work
        self.dir = os.path.join(work, "server")
        os.makedirs(self.dir)
        os.chmod(self.dir, 0o755)
        self.log = open(os.path.join(work, "sandbox.log"), "ab")
        status_read, status_write = os.pipe()
        self.process = subprocess.Popen(
            ["bash", os.path.join(HERE, "sandbox_shell.sh"), os.path.join(HERE, name + ".sh"),
             self.dir, str(status_write)],
            stdin=subprocess.PIPE, stdout=self.log, stderr=self.log, pass_fds=(status_write,))
        os.close(status_write)
        self.status = os.fdopen(status_read, "r")
        self.calls = 0
        self.env = {}

    def call(self, *words):
        """Runs one sandbox function; returns (status, stdout, stderr)."""
        self.calls += 1
        out = os.path.join(self.work, f"call{self.calls}.out")
        err = os.path.join(self.work, f"call{self.calls}.err")
        line = " ".join(shlex.quote(w) for w in words)
        line += f" >{shlex.quote(out)} 2>{shlex.quote(err)}\n"
        self.log.write(("+ " + " ".join(words) + "\n").encode())
        self.log.flush()
        self.process.stdin.write(line.encode())
        self.process.stdin.flush()
        reply = self.status.readline()
        if not reply:
            raise Failure(f"the sandbox shell ended during {words[0]}")
        read = lambda p: open(p, errors="replace").read() if os.path.exists(p) else ""
        return int(reply), read(out), read(err)

    def close(self):
        """Ends the shell, whose EXIT trap calls server_stop."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=SANDBOX_LIMIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()

    def read_env(self):
        path = os.path.join(self.dir, "server.env")
        env = {}
        for raw in open(path):
            raw = raw.strip()
            if not raw or raw.startswith("#") or "=" not in raw:
                continue
            key, _, value = raw.partition("=")
            words = shlex.split(value) if value else [""]
            env[key.strip()] = words[0] if words else ""
        for key in ("SERVER_PORT", "SERVER_USER", "SERVER_PASSWORD"):
            if not env.get(key):
                raise Failure(f"server.env sets no {key}")
        self.env = env
        return env


class Matrix:
    def __init__(self, name, sandbox, program, work, report):
        self.name = name
        self.box = sandbox
        self.program = program
        self.work = work
        self.report = report  # writes to the run's log
        self.env = sandbox.env
        self.host = "127.0.0.1:" + self.env["SERVER_PORT"]
        self.user = self.env["SERVER_USER"]
        self.password = self.env["SERVER_PASSWORD"]
        self.runs = 0
        self.notes = {}
        self.uidl = None  # whether the server answers UIDL (asked once)

    # --- the mailbox -------------------------------------------------------------------------

    def fill(self):
        now = datetime.now(timezone.utc)
        folder = os.path.join(self.work, "corpus")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        files = []
        for number, (subject, received, date, body) in enumerate(corpus(now), 1):
            path = os.path.join(folder, f"{number:02d}.eml")
            with open(path, "w", newline="\n") as f:
                f.write(message_text(number, subject, received, date, body))
            os.chmod(path, 0o644)
            files.append(path)
        status, out, err = self.box.call("server_fill", self.box.dir, *files)
        if status != 0:
            raise Failure(f"server_fill failed ({status}): {err.strip() or out.strip()}")
        heads = self.heads()
        if [h["subject"] for h in heads] != SUBJECTS:
            raise Failure(f"after server_fill the mailbox holds {[h['subject'] for h in heads]}")
        return heads

    def pop(self):
        session = poplib.POP3("127.0.0.1", int(self.env["SERVER_PORT"]),
                              timeout=POPLIB_TIMEOUT_SECONDS)
        session.user(self.user)
        session.pass_(self.password)
        return session

    def heads(self):
        """Each message's Subject, topmost Received date, Date and LIST size, as the server serves
        them (read with poplib)."""
        session = self.pop()
        try:
            count, _ = session.stat()
            sizes = {}
            for entry in session.list()[1]:
                number, size = entry.split()
                sizes[int(number)] = int(size)
            heads = []
            for number in range(1, count + 1):
                lines = [l.decode("latin-1") for l in session.top(number, 0)[1]]
                fields, current = [], None
                for line in lines:
                    if line[:1] in (" ", "\t") and current is not None:
                        fields[-1] = (fields[-1][0], fields[-1][1] + " " + line.strip())
                    elif ":" in line:
                        name, _, value = line.partition(":")
                        fields.append((name.strip().lower(), value.strip()))
                        current = name
                get = lambda key: next((v for k, v in fields if k == key), None)
                received = get("received")
                heads.append({
                    "number": number,
                    "receivedFields": sum(1 for k, _ in fields if k == "received"),
                    "subject": get("subject") or "",
                    "received": _date(received.rpartition(";")[2]) if received else None,
                    "date": _date(get("date")),
                    "size": sizes.get(number, 0),
                })
            return heads
        finally:
            session.quit()

    def survivors(self):
        return sorted(h["subject"] for h in self.heads())

    def uidls(self):
        session = self.pop()
        try:
            listing = session.uidl()[1]
            return {int(n): u for n, u in (e.decode().split(None, 1) for e in listing)}
        finally:
            session.quit()

    def has_uidl(self):
        if self.uidl is None:
            try:
                self.uidls()
                self.uidl = True
            except poplib.error_proto:
                self.uidl = False
        return self.uidl

    # --- the program -------------------------------------------------------------------------

    def run(self, *args, target=None, env=None, password=True):
        """Runs mailbroom with ARGS; returns (status, stdout, stderr)."""
        self.runs += 1
        runtime = os.path.join(self.work, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        environment = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.work,
            "XDG_RUNTIME_DIR": runtime,
            "XDG_STATE_HOME": os.path.join(self.work, "state"),
            "LANG": "C.UTF-8",
        }
        environment.update(env or {})
        command = [self.program, f"--max-time={RUN_LIMIT_SECONDS}", *args, target or self.host]
        if password is not None:
            command += [self.user]
            if password:
                command += [self.password if password is True else password]
        self.report(f"$ {' '.join(shlex.quote(c) for c in command)}")
        try:
            done = subprocess.run(command, env=environment, capture_output=True, text=True,
                                  errors="replace", timeout=PROCESS_LIMIT_SECONDS)
        except subprocess.TimeoutExpired:
            raise Failure(f"mailbroom {' '.join(args)} did not end in {PROCESS_LIMIT_SECONDS} s")
        self.report(f"exit {done.returncode}\n{done.stdout}{done.stderr}")
        return done.returncode, done.stdout, done.stderr

    def expect(self, status, wanted, out, err, what):
        if status != wanted:
            tail = (err.strip() or out.strip()).splitlines()[-3:]
            raise Failure(f"{what}: exit status {status}, not {wanted}: {' | '.join(tail)}")

    def expect_left(self, wanted, what):
        left = self.survivors()
        if left != sorted(wanted):
            gone = sorted(set(SUBJECTS) - set(left))
            raise Failure(f"{what}: left {left}; gone {gone}; expected to leave {sorted(wanted)}")

    def deleting(self, args, selected, what, **kwargs):
        """A run that deletes: exit status 0, and exactly SELECTED (numbers) gone."""
        self.fill()
        status, out, err = self.run(*args, **kwargs)
        self.expect(status, 0, out, err, what)
        self.expect_left(all_but(selected), what)
        return out

    # --- the behaviours ----------------------------------------------------------------------

    def count(self):
        self.fill()
        status, out, err = self.run("-s")
        self.expect(status, 0, out, err, "-s")
        if f"Found {len(SUBJECTS)} messages in mailbox" not in out:
            raise Failure(f"-s printed {out.strip()!r}")
        self.expect_left(SUBJECTS, "-s")

    def delete_all(self):
        self.deleting(["-d"], range(1, len(SUBJECTS) + 1), "-d")

    def filter_dry_run(self):
        self.fill()
        status, out, err = self.run("-s", "-v", "-e" + SPAM_FILTER)
        self.expect(status, 0, out, err, "-s -e")
        named = sorted(int(n) for n in re.findall(r"^deleting msg #(\d+)", out, re.M))
        if named != [1, 5]:
            raise Failure(f"-s -v -e names {named} as to be deleted, not [1, 5]")
        self.expect_left(SUBJECTS, "-s -e")

    def filter_delete(self):
        self.deleting(["-d", "-e" + SPAM_FILTER], [1, 5], "-d -e")

    def match(self):
        self.deleting(["-d", "--match=" + MATCH_RULE], [3, 6], "--match")

    def larger_than(self):
        heads = self.fill()
        limit = 10 * 1024
        selected = [h["number"] for h in heads if h["size"] > limit]
        if selected != [4, 5]:
            raise Failure(f"the server's LIST sizes put {selected} above {LARGER_THAN}")
        self.deleting(["-d", "--larger-than=" + LARGER_THAN], selected, "--larger-than")

    def _older(self, age_from):
        heads = self.fill()
        limit = datetime.now(timezone.utc) - timedelta(days=30)
        key = "date" if age_from == "date" else "received"
        selected = []
        for h in heads:
            when = h[key] if key == "date" or h["received"] is not None else h["date"]
            if when is not None and when < limit:
                selected.append(h["number"])
        designed = [1, 2, 6] if age_from == "date" else [1, 3, 6]
        added = all(h["receivedFields"] == len(m[1]) + 1 for h, m in zip(heads, corpus(limit)))
        if selected != designed:
            # A server that adds its own Received field at delivery (Cyrus's lmtpd) dates every
            # message by its delivery: what it serves decides, but only then.
            if age_from != "received" or not added:
                raise Failure(f"the served heads date {selected} older than {OLDER_THAN}, "
                              f"not {designed}")
            self.notes[f"--age-from={age_from}"] = (
                f"the server adds a Received field of its own to every message at delivery: by it "
                f"{len(selected)} messages are older than {OLDER_THAN} (by the corpus's own, 3)")
        self.deleting(["-d", "--older-than=" + OLDER_THAN, "--age-from=" + age_from], selected,
                      f"--older-than --age-from={age_from}")

    def older_received(self):
        self._older("received")

    def older_date(self):
        self._older("date")

    def first_seen(self):
        self.fill()
        state = os.path.join(self.work, "first-seen")
        shutil.rmtree(state, ignore_errors=True)
        args = ["-d", "--older-than=" + OLDER_THAN, "--age-from=first-seen", "--state-dir=" + state]
        if not self.has_uidl():
            status, out, err = self.run(*args)
            self.expect(status, 4, out, err, "first-seen without UIDL")
            if "the server gives no message ids" not in out + err:
                raise Failure(f"first-seen without UIDL said {(out + err).strip()!r}")
            self.expect_left(SUBJECTS, "first-seen without UIDL")
            return NOT_OFFERED
        status, out, err = self.run(*args)
        self.expect(status, 0, out, err, "first-seen, first run")
        self.expect_left(SUBJECTS, "first-seen, first run")
        # Back-date messages 2 and 7 in the state file, as if the first run had been 60 days ago
        # for them: the second run must delete exactly those.
        uids = self.uidls()
        old = {uids[2], uids[7]}
        files = [f for f in os.listdir(state) if f.endswith(".state")]
        if len(files) != 1:
            raise Failure(f"first-seen state folder holds {os.listdir(state)}")
        path = os.path.join(state, files[0])
        lines = open(path).read().splitlines()
        if not lines or lines[0] != "mailbroom first-seen 1" or len(lines) != len(SUBJECTS) + 1:
            raise Failure(f"first-seen state file reads {lines[:3]}... ({len(lines)} lines)")
        then = int(time.time()) - 60 * 86400
        rewritten = [lines[0]]
        for line in lines[1:]:
            seen, _, uid = line.partition(" ")
            rewritten.append(f"{then if uid in old else seen} {uid}")
        with open(path, "w") as f:
            f.write("\n".join(rewritten) + "\n")
        os.chmod(path, 0o600)
        status, out, err = self.run(*args)
        self.expect(status, 0, out, err, "first-seen, second run")
        self.expect_left(all_but([2, 7]), "first-seen, second run")

    def keep_newest(self):
        oldest = range(1, len(SUBJECTS) - KEEP_NEWEST + 1)
        self.deleting(["-d", f"--keep-newest={KEEP_NEWEST}"], oldest, "--keep-newest")

    def keep_under(self):
        heads = self.fill()
        limit = 40 * 1024
        total = sum(h["size"] for h in heads)
        selected = []
        for h in heads:
            if total <= limit:
                break
            selected.append(h["number"])
            total -= h["size"]
        if selected != [1, 2, 3, 4]:
            raise Failure(
                f"the server's LIST sizes make --keep-under={KEEP_UNDER} select {selected}")
        self.deleting(["-d", "--keep-under=" + KEEP_UNDER], selected, "--keep-under")

    def report_json(self):
        out = self.deleting(["-d", "--report=json", "--match=" + MATCH_RULE], [3, 6],
                            "--report=json")
        objects = [json.loads(line) for line in out.splitlines() if line.strip()]
        messages = [o for o in objects if o.get("type") == "message"]
        runs = [o for o in objects if o.get("type") == "run"]
        deleted = sorted(o["number"] for o in messages if o.get("deleted"))
        if len(messages) != len(SUBJECTS) or deleted != [3, 6]:
            raise Failure(f"--report=json: {len(messages)} message objects, deleted {deleted}")
        if len(runs) != 1 or runs[0].get("deleted") != 2 or runs[0].get("exitStatus") != 0 \
                or runs[0].get("outcome") != "completed":
            raise Failure(f"--report=json run object: {runs}")

    def server_info(self):
        self.fill()
        status, out, err = self.run("--server-info", password=None)
        self.expect(status, 0, out, err, "--server-info")
        if not re.search(r"^Greeting: \+OK", out, re.M):
            raise Failure(f"--server-info printed no greeting: {out.strip()!r}")
        shown = re.findall(r"^Capability: (.*)$", out, re.M)
        self.notes["CAPA"] = " ".join(c for c in shown if c != "CAPA") or "(CAPA refused)"
        status, out, err = self.run("--server-info")
        self.expect(status, 0, out, err, "--server-info with a login")
        if f"Found {len(SUBJECTS)} messages in mailbox" not in out:
            raise Failure(f"--server-info with a login printed {out.strip()!r}")
        self.expect_left(SUBJECTS, "--server-info")

    def stls(self):
        if self.env.get("SERVER_STLS") != "yes":
            status, out, err = self.run("-s", "--starttls")
            self.expect(status, 2, out, err, "--starttls where STLS is not offered")
            return NOT_OFFERED
        self.untrusted(["-d", "--starttls"], self.host, "--starttls")
        self.deleting(["-d", "--starttls", "--tls-trust-file=" + self.env["SERVER_CA"],
                       "--match=" + MATCH_RULE], [3, 6], "--starttls")

    def untrusted(self, args, target, what):
        """A certificate signed by no authority the program trusts: exit status 2, nothing sent
        past the handshake, nothing deleted."""
        self.fill()
        nowhere = os.path.join(self.work, "no-authorities")
        os.makedirs(nowhere, exist_ok=True)
        status, out, err = self.run(*args, target=target, env={
            "SSL_CERT_FILE": os.path.join(nowhere, "none.pem"), "SSL_CERT_DIR": nowhere})
        self.expect(status, 2, out, err, what + " with a certificate nobody vouches for")
        self.expect_left(SUBJECTS, what + " with a certificate nobody vouches for")

    def pop3s(self):
        port = self.env.get("SERVER_POP3S_PORT")
        if not port:
            return NOT_OFFERED
        self.untrusted(["-d"], f"pop3s://127.0.0.1:{port}", "pop3s")
        self.deleting(["-d", "--match=" + MATCH_RULE], [3, 6], "pop3s",
                      target=f"pop3s://127.0.0.1:{port}",
                      env={"SSL_CERT_FILE": self.env["SERVER_CA"]})

    def sasl_plain(self):
        if self.env.get("SERVER_SASL_PLAIN") != "yes":
            self.fill()
            status, out, err = self.run("-d", "--auth=plain")
            self.expect(status, 3, out, err, "--auth=plain where SASL PLAIN is not offered")
            self.expect_left(SUBJECTS, "--auth=plain where SASL PLAIN is not offered")
            return NOT_OFFERED
        self.deleting(["-d", "--auth=plain", "--match=" + MATCH_RULE], [3, 6], "--auth=plain")

    def second_login(self):
        """A run holds the mailbox (its filter waits on the first message); meanwhile a second
        POP3 login (poplib), a second mailbroom -d (its lock: exit status 6, nothing deleted) and a
        mailbroom -s under another lock folder (what the server itself answers)."""
        self.fill()
        hold = os.path.join(self.work, "hold")
        shutil.rmtree(hold, ignore_errors=True)
        os.makedirs(hold)
        fifo = os.path.join(hold, "release")
        os.mkfifo(fifo)
        script = os.path.join(hold, "hold.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\n"
                    f"[ -e {hold}/released ] || {{ : >{hold}/started; cat {fifo} >/dev/null; }}\n"
                    "cat >/dev/null\nexit 1\n")
        os.chmod(script, 0o755)
        runtime = os.path.join(self.work, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        command = [self.program, f"--max-time={RUN_LIMIT_SECONDS}", "-d", "-e" + script, self.host,
                   self.user, self.password]
        environment = {"PATH": os.environ.get("PATH", ""), "HOME": self.work,
                       "XDG_RUNTIME_DIR": runtime, "LANG": "C.UTF-8"}
        self.report(f"$ {' '.join(shlex.quote(c) for c in command)} &")
        holder = subprocess.Popen(command, env=environment, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + PROCESS_LIMIT_SECONDS
            while not os.path.exists(os.path.join(hold, "started")):
                if holder.poll() is not None or time.monotonic() > deadline:
                    raise Failure("the holding run ended before its filter ran: "
                                  + holder.stderr.read().strip())
                time.sleep(0.02)
            # The server's own answer to a second login. The session is closed without QUIT, so
            # that it changes nothing (RFC 1939: no UPDATE state).
            try:
                session = poplib.POP3("127.0.0.1", int(self.env["SERVER_PORT"]),
                                      timeout=POPLIB_TIMEOUT_SECONDS)
                try:
                    session.user(self.user)
                    answer = session.pass_(self.password).decode(errors="replace")
                    session.stat()
                    refused = False
                except poplib.error_proto as e:
                    reply = e.args[0] if e.args else b""
                    answer = reply.decode(errors="replace") if isinstance(reply, bytes) else str(e)
                    refused = True
                finally:
                    session.close()
            except OSError as e:
                raise Failure(f"a second connection failed: {e}")
            self.notes["second login"] = ("the server refuses it: " if refused else
                                          "the server lets it in: ") + answer
            # A second mailbroom on the same mailbox, sharing the lock folder: exit status 6.
            status, out, err = self.run("-d")
            self.expect(status, 6, out, err, "a second mailbroom -d while a run holds the mailbox")
            # Under another lock folder the server decides: 6 where it says [IN-USE], else a count.
            other = os.path.join(self.work, "runtime-other")
            os.makedirs(other, mode=0o700, exist_ok=True)
            status, out, err = self.run("-s", env={"XDG_RUNTIME_DIR": other})
            wanted = 6 if refused and "IN-USE" in answer else (3 if refused else 0)
            self.expect(status, wanted, out, err, "mailbroom -s beside the holding run, unlocked")
        finally:
            open(os.path.join(hold, "released"), "w").close()
            with open(fifo, "w"):
                pass
            try:
                out, err = holder.communicate(timeout=PROCESS_LIMIT_SECONDS)
            except subprocess.TimeoutExpired:
                holder.kill()
                out, err = holder.communicate()
            self.report(f"exit {holder.returncode}\n{out}{err}")
        self.expect(holder.returncode, 0, out, err, "the holding run")
        self.expect_left(SUBJECTS, "second login")

    def wrong_password(self):
        self.fill()
        status, out, err = self.run("-d", password="Wrong-pw9")
        self.expect(status, 3, out, err, "a wrong password")
        if "login failed" not in out + err:
            raise Failure(f"a wrong password printed {(out + err).strip()!r}")
        self.expect_left(SUBJECTS, "a wrong password")

    def walks(self):
        """The same walk pipelined and with --no-pipelining: the same mailbox left and the same
        lines printed."""
        args = ["-d", "-v", "-e" + SPAM_FILTER]
        piped = self.deleting(args, [1, 5], "pipelined walk")
        single = self.deleting(args[:1] + ["--no-pipelining"] + args[1:], [1, 5],
                               "--no-pipelining walk")
        # The greeting and STAT's total differ from one fill to the next, and the policy lines CAPA
        # gives (Server: LOGIN-DELAY 0) come only where CAPA is asked: with pipelining.
        strip = lambda text: [l for l in text.splitlines()
                              if not l.startswith(("Banner:", "Status:", "Server:"))]
        if strip(piped) != strip(single):
            raise Failure("the pipelined and --no-pipelining walks printed different lines")


def _date(text):
    if not text:
        return None
    try:
        when = email.utils.parsedate_to_datetime(text.strip())
    except (TypeError, ValueError, IndexError):
        return None
    if when.tzinfo is None:
        when = when.replace(tzinfo=timezone.utc)
    return when


BEHAVIOURS = [
    ("count (-s)", Matrix.count),
    ("delete all (-d)", Matrix.delete_all),
    ("-e dry run (-s)", Matrix.filter_dry_run),
    ("-e delete", Matrix.filter_delete),
    ("--match", Matrix.match),
    ("--larger-than", Matrix.larger_than),
    ("--older-than, received", Matrix.older_received),
    ("--older-than, date", Matrix.older_date),
    ("--older-than, first-seen", Matrix.first_seen),
    ("--keep-newest", Matrix.keep_newest),
    ("--keep-under", Matrix.keep_under),
    ("--report=json", Matrix.report_json),
    ("--server-info", Matrix.server_info),
    ("STLS", Matrix.stls),
    ("pop3s", Matrix.pop3s),
    ("SASL PLAIN", Matrix.sasl_plain),
    ("second login, lock", Matrix.second_login),
    ("wrong password", Matrix.wrong_password),
    ("pipelined = --no-pipelining", Matrix.walks),
]


def run_server(name, program, root, only):
    """Runs every behaviour on one server; returns (version, {behaviour: cell}, notes, errors)."""
    work = os.path.join(root, name)
    os.makedirs(work)
    os.chmod(work, 0o755)
    log = open(os.path.join(work, "matrix.log"), "a")
    report = lambda text: (log.write(text.rstrip("\n") + "\n"), log.flush())
    cells, notes, errors = {}, {}, []
    version = "?"
    if not os.path.exists(os.path.join(HERE, name + ".sh")):
        errors.append(f"no sandbox: scripts/servers/{name}.sh is missing")
        return version, cells, notes, errors
    box = Sandbox(name, work)
    try:
        status, out, err = box.call("server_install")
        if status != 0:
            errors.append(f"server_install failed: {err.strip() or out.strip()}")
            return version, cells, notes, errors
        status, out, err = box.call("server_version")
        version = out.strip() or "?"
        status, out, err = box.call("server_start", box.dir)
        if status != 0:
            errors.append(f"server_start failed: {err.strip() or out.strip()}")
            return version, cells, notes, errors
        box.read_env()
        matrix = Matrix(name, box, program, work, report)
        for label, behaviour in BEHAVIOURS:
            if only and not any(o in label for o in only):
                continue
            started = time.monotonic()
            report(f"== {label}")
            try:
                cells[label] = behaviour(matrix) or PASS
            except (Failure, poplib.error_proto, OSError, ValueError, KeyError, ssl.SSLError) as e:
                cells[label] = FAIL
                errors.append(f"{label}: {e}")
                report(f"FAIL {e}")
            report(f"-- {cells[label]} ({time.monotonic() - started:.1f} s)")
            if cells[label] == FAIL:
                print(f"  {name}: {label}: {errors[-1]}", file=sys.stderr, flush=True)
        notes.update(matrix.notes)
    except Failure as e:
        errors.append(str(e))
    finally:
        box.close()
        log.close()
    return version, cells, notes, errors


def table(names, results, markdown):
    labels = [label for label, _ in BEHAVIOURS]
    header = ["behaviour"] + [f"{n} ({results[n][0]})" if markdown else n for n in names]
    rows = [[label] + [results[n][1].get(label, NOT_RUN) for n in names] for label in labels
            if any(label in results[n][1] for n in names) or not any(results[n][1] for n in names)]
    if markdown:
        lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        lines += ["| " + " | ".join(r) + " |" for r in rows]
        return "\n".join(lines)
    widths = [max(len(r[i]) for r in [header] + rows) for i in range(len(header))]
    fmt = lambda r: "  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip()
    return "\n".join([fmt(header), fmt(["-" * w for w in widths])] + [fmt(r) for r in rows])


def main():
    parser = argparse.ArgumentParser(
        prog="scripts/servers.sh",
        description="Runs mailbroom against real POP3 servers and prints a table of behaviours.")
    parser.add_argument("servers", nargs="*", metavar="NAME",
                        help="servers to run (default: all of " + ", ".join(ALL_SERVERS) + ")")
    parser.add_argument("--only", action="append", default=[], metavar="TEXT",
                        help="run only the behaviours whose label contains TEXT (repeatable)")
    parser.add_argument("--markdown", metavar="FILE",
                        help="also write the table to FILE as Markdown")
    parser.add_argument("--keep", action="store_true",
                        help="keep the work folder even when all pass")
    options = parser.parse_args()
    names = options.servers or ALL_SERVERS
    for name in names:
        if not re.fullmatch(r"[a-z0-9-]+", name):
            parser.error(f"not a server name: {name}")
    program = os.path.abspath(os.environ.get("MAILBROOM", os.path.join(REPO, "build", "mailbroom")))
    if not os.access(program, os.X_OK):
        print(f"servers.sh: no program at {program} (build it, or set MAILBROOM)", file=sys.stderr)
        return 1
    if os.geteuid() != 0:
        print("servers.sh: the sandboxes install packages and add users: run it as root",
              file=sys.stderr)
        return 1
    # The sandboxes share system users (mbcourier, mbpopa3d, ...), /var/mail and the package
    # cache: two matrix runs on one machine would tear each other's sandboxes down. The second
    # waits for the first.
    lock = open(LOCK_FILE, "a")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print(f"servers.sh: another server matrix runs ({LOCK_FILE}): waiting for it",
              file=sys.stderr, flush=True)
        fcntl.flock(lock, fcntl.LOCK_EX)
    root = tempfile.mkdtemp(prefix="mailbroom-servers.")
    os.chmod(root, 0o755)
    results = {}
    started = time.monotonic()
    for name in names:
        print(f"== {name}", file=sys.stderr, flush=True)
        begun = time.monotonic()
        results[name] = run_server(name, program, root, options.only)
        print(f"== {name}: {time.monotonic() - begun:.0f} s", file=sys.stderr, flush=True)
    print(table(names, results, False))
    failed = False
    for name in names:
        version, cells, notes, errors = results[name]
        print(f"\n{name}: {version}")
        for key, value in notes.items():
            print(f"  {key}: {value}")
        for error in errors:
            print(f"  FAIL {error}")
        failed = failed or bool(errors) or FAIL in cells.values()
    took = f"\n{len(names)} servers in {time.monotonic() - started:.0f} s"
    print(f"{took}; logs in {root}" if failed or options.keep else took)
    if options.markdown:
        with open(options.markdown, "w") as f:
            f.write(table(names, results, True) + "\n")
    if not failed and not options.keep:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
