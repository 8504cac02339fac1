#!/usr/bin/env python3
"""Builds the benchmark's mailbox: N plausible messages of a few KB, the same every time.

The mix is what a neglected mailbox holds: about a third tagged spam ("Subject: [SPAM] ..." as a
server-side scanner writes it), bounces, newsletters, alerts and personal mail. A few messages are
traps for a careless filter: replies whose subject quotes a tag ("Re: [SPAM] ...") and long folded
subjects. Bodies are 1.5-8 KB of text with now and then a line starting with "." (the server must
dot-stuff it). A fixed random seed makes every seeding byte-identical, so that every contender
meets the same mailbox.

Files are written the way a mail server delivers into a Maildir: one file per message, LF line
ends (Dovecot serves them with CRLF), unique names whose order is the message order.

Usage: corpus.py MAILDIR N   (fills MAILDIR/new; MAILDIR/{cur,new,tmp} are created)
"""

import os
import random
import re
import sys

# The filter every contender runs selects exactly these messages.
SPAM_PATTERN = re.compile(r"^Subject: \[SPAM\]", re.MULTILINE)
SEED = 20261215

WORDS = (
    "account action agenda already answer attached before budget change client contract data "
    "deadline delivery details draft early figures final follow forward further invoice issue "
    "latest meeting minutes month need next number offer order please point price project "
    "quarter question quote release report request review schedule second server service "
    "should status summary support team thanks their there thing ticket today update version "
    "week would"
).split()
SPAM_SUBJECTS = (
    "Cheap watches, {n} models on sale",
    "You have won a {n} EUR voucher",
    "Re: your invoice #{n} (urgent)",
    "Lose {n} pounds in a week",
    "Exclusive offer {n}: act now",
    "Your parcel {n} is waiting",
)
HAM_SUBJECTS = (
    "Undelivered Mail Returned to Sender",
    "Delivery Status Notification (Failure)",
    "Weekly report {n}",
    "Newsletter #{n}: what's new this month",
    "[alert] disk usage above 90% on host{n}",
    "Minutes of the meeting on project {n}",
    "Re: lunch on Thursday?",
    "Invoice {n} for your order",
    # Traps: a tag that is not at the start of the subject is not a tag.
    "Re: [SPAM] Cheap watches, {n} models on sale (was this ours?)",
    "Fwd: [SPAM] false positive, please whitelist",
)
SENDERS = (
    ("MAILER-DAEMON", "mx.example.net"),
    ("Mail Delivery Subsystem", "mail.example.com"),
    ("Reports", "reports.example.org"),
    ("Bob Example", "example.org"),
    ("Carol Sample", "sample.example"),
    ("Newsletter", "news.example.com"),
    ("Monitoring", "monitor.example.net"),
)


def _line(rng, width):
    words = []
    length = 0
    while length < width:
        word = rng.choice(WORDS)
        words.append(word)
        length += len(word) + 1
    return " ".join(words)


def _body(rng):
    target = rng.randint(1500, 8000)
    lines = ["Hello,", ""]
    size = 0
    while size < target:
        if rng.random() < 0.03:
            line = "." + _line(rng, 30)  # a leading dot that the server has to stuff
        elif rng.random() < 0.1:
            line = ""
        else:
            line = _line(rng, rng.randint(40, 72))
        lines.append(line)
        size += len(line) + 1
    lines += ["", "-- ", "Sent from a benchmark"]
    return "\n".join(lines) + "\n"


def message(rng, number):
    """Returns the text of message `number` (LF line ends), drawn from rng."""
    spam = rng.random() < 1 / 3
    subject = rng.choice(SPAM_SUBJECTS if spam else HAM_SUBJECTS).format(n=number)
    if spam:
        subject = "[SPAM] " + subject
    elif rng.random() < 0.05:
        subject += " and a few more words that push this subject past the usual line length"
    name, domain = rng.choice(SENDERS)
    local = name.lower().replace(" ", ".")
    day = 1 + number % 28
    second = number % 60
    headers = [
        f"Return-Path: <{local}@{domain}>",
        f"Received: from mail.{domain} (mail.{domain} [192.0.2.{1 + number % 250}])",
        f"\tby mx.example.org (Postfix) with ESMTPS id {rng.getrandbits(40):010X}",
        f"\tfor <alice@example.org>; Tue, {day} Dec 2026 10:{number % 60:02d}:{second:02d} +0000",
        f"Received: from localhost (localhost [127.0.0.1]) by mail.{domain} with ESMTP",
        f"Date: Tue, {day} Dec 2026 10:{number % 60:02d}:{second:02d} +0000",
        f'From: "{name}" <{local}@{domain}>',
        "To: alice@example.org",
    ]
    if len(subject) > 70:  # fold it, as mailers do
        cut = subject.rfind(" ", 0, 60)
        headers.append(f"Subject: {subject[:cut]}\n {subject[cut + 1:]}")
    else:
        headers.append(f"Subject: {subject}")
    headers += [
        f"Message-ID: <{rng.getrandbits(64):016x}.{number}@{domain}>",
        "MIME-Version: 1.0",
        "Content-Type: text/plain; charset=utf-8",
        "Content-Transfer-Encoding: 8bit",
    ]
    if spam:
        headers += ["X-Spam-Flag: YES", f"X-Spam-Score: {rng.uniform(5, 30):.1f}"]
    else:
        headers.append(f"X-Spam-Score: {rng.uniform(-3, 4):.1f}")
    return "\n".join(headers) + "\n\n" + _body(rng)


def file_name(number):
    """A Maildir name for message `number`; names sort in message order."""
    return f"{1000000000 + number}.M{number}P1.benchmark"


def write(maildir, count):
    """Fills maildir/new with `count` messages; returns the set of file names of those that the
    spam filter selects. Directories are made writable for the server's mail user."""
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(maildir, sub), exist_ok=True)
        os.chmod(os.path.join(maildir, sub), 0o777)
    os.chmod(maildir, 0o777)
    rng = random.Random(SEED)
    spam = set()
    for number in range(1, count + 1):
        text = message(rng, number)
        name = file_name(number)
        head = text.split("\n\n", 1)[0]
        if SPAM_PATTERN.search(head):
            spam.add(name)
        path = os.path.join(maildir, "new", name)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        os.chmod(path, 0o666)
    return spam


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    selected = write(sys.argv[1], int(sys.argv[2]))
    print(f"{sys.argv[2]} messages, {len(selected)} of them tagged spam")
