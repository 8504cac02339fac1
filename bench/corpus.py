#!/usr/bin/env python3
"""Builds the benchmark's mailbox: N plausible messages of a few KB, the same every time.

The mix is what a neglected mailbox holds: about a third tagged spam ("Subject: [SPAM] ..." as a
server-side scanner writes it), bounces, newsletters, alerts and personal mail. A few messages are
traps for a careless filter: replies whose subject quotes a tag ("Re: [SPAM] ...") and long folded
subjects. Bodies are 1.5-8 KB of text with now and then a line starting with "." (the server must
dot-stuff it). A fixed random seed makes every seeding byte-identical, so that every contender
meets the same mailbox.

Dates: every message has a topmost Received field whose date (after its last ';') is when it
arrived, counted back from an anchor, midnight UTC of the day the corpus is built (or a day given):
the tagged messages arrived 40 to 400 days before it, all others 0 to 20 days before it. So a rule
"older than 30 days" selects exactly the tagged messages, the same ones as the subject rule, for
ten days after the anchor; a run needs only compute its age from the anchor when the day it runs
is not the anchor's (older_than_days). Date: fields are a few minutes earlier, so the sender's
date selects the same. Dates are not in message order: old and new mail are interleaved, which no
rule by age assumes otherwise. The dates come from a random stream of their own, so everything
else is as before dates were chosen this way, and the text has the same length whatever the anchor.

Files are written the way a mail server delivers into a Maildir: one file per message, LF line
ends (Dovecot serves them with CRLF), unique names whose order is the message order.

Usage: corpus.py MAILDIR N [YYYY-MM-DD]   (fills MAILDIR/new; MAILDIR/{cur,new,tmp} are created;
the date is the anchor, today in UTC by default)
"""

import collections
import datetime
import os
import random
import re
import sys

# The filter every contender runs selects exactly these messages.
SPAM_PATTERN = re.compile(r"^Subject: \[SPAM\]", re.MULTILINE)
SEED = 20261215
# The dates' own stream, so that choosing them leaves every other draw of SEED where it was.
DATE_SEED = SEED + 1

# When the messages arrived, in seconds before the anchor. The gaps between each window and the
# cut-off (OLDER_THAN_DAYS before the anchor) are the margin of the age rule's check: with the age
# reckoned on the day of the run (older_than_days), it selects every tagged message and no other
# for ten days, however long the run takes within them.
DAY = 86400
OLD_AGE = (40 * DAY, 400 * DAY)  # the tagged messages: long read, or never wanted
RECENT_AGE = (0, 20 * DAY)  # everything else
OLDER_THAN_DAYS = 30
# Zones the receiving servers and the senders write, east and west of UTC and a half hour.
ZONES = ("+0000", "+0100", "+0200", "-0500", "-0800", "+0530", "+0900")
WEEKDAYS = ("Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun")
MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")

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


def anchor_of(day):
    """The anchor of the dates: midnight UTC of `day` (a datetime.date)."""
    return datetime.datetime(day.year, day.month, day.day, tzinfo=datetime.timezone.utc)


def older_than_days(anchor_day, today):
    """The age in days that selects exactly the tagged messages of a corpus anchored on
    anchor_day, when run on `today` (both datetime.date, UTC): exact until ten days after the
    start of `today` (OLDER_THAN_DAYS less the newest window's end)."""
    return OLDER_THAN_DAYS + (today - anchor_day).days


def rfc5322_date(instant, zone):
    """`instant` (an aware datetime) as RFC 5322 writes it in `zone` ("+0530"): always the same
    width ("Tue, 01 Dec 2026 10:00:00 +0000"), so that the message sizes do not depend on it."""
    sign = -1 if zone[0] == "-" else 1
    offset = sign * (int(zone[1:3]) * 3600 + int(zone[3:5]) * 60)
    local = instant.astimezone(datetime.timezone(datetime.timedelta(seconds=offset)))
    return (f"{WEEKDAYS[local.weekday()]}, {local.day:02d} {MONTHS[local.month - 1]} "
            f"{local.year:04d} {local.hour:02d}:{local.minute:02d}:{local.second:02d} {zone}")


def message(rng, dates, anchor, number):
    """Returns the text of message `number` (LF line ends), drawn from rng, and the time it
    arrived, drawn from `dates` before `anchor`."""
    spam = rng.random() < 1 / 3
    arrived = anchor - datetime.timedelta(seconds=dates.randint(*(OLD_AGE if spam else RECENT_AGE)))
    relayed = arrived - datetime.timedelta(seconds=dates.randint(1, 30))
    written = relayed - datetime.timedelta(seconds=dates.randint(5, 600))
    received_zone, relay_zone, sender_zone = (dates.choice(ZONES) for _ in range(3))
    subject = rng.choice(SPAM_SUBJECTS if spam else HAM_SUBJECTS).format(n=number)
    if spam:
        subject = "[SPAM] " + subject
    elif rng.random() < 0.05:
        subject += " and a few more words that push this subject past the usual line length"
    name, domain = rng.choice(SENDERS)
    local = name.lower().replace(" ", ".")
    headers = [
        f"Return-Path: <{local}@{domain}>",
        f"Received: from mail.{domain} (mail.{domain} [192.0.2.{1 + number % 250}])",
        f"\tby mx.example.org (Postfix) with ESMTPS id {rng.getrandbits(40):010X}",
        f"\tfor <alice@example.org>; {rfc5322_date(arrived, received_zone)}",
        f"Received: from localhost (localhost [127.0.0.1]) by mail.{domain} with ESMTP;",
        f"\t{rfc5322_date(relayed, relay_zone)}",
        f"Date: {rfc5322_date(written, sender_zone)}",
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
    return "\n".join(headers) + "\n\n" + _body(rng), arrived


def file_name(number):
    """A Maildir name for message `number`; names sort in message order."""
    return f"{1000000000 + number}.M{number}P1.benchmark"


# What the benchmark checks against: the file names in message order, the names the spam filter
# selects (which are the ones that arrived before the cut-off), and each message's size as POP3
# counts it (LIST, RFC 1939: CRLF line ends, before dot-stuffing).
Corpus = collections.namedtuple("Corpus", "names spam sizes")


def write(maildir, count, anchor_day=None):
    """Fills maildir/new with `count` messages dated before anchor_day (a datetime.date, today in
    UTC by default); returns a Corpus. Directories are made writable for the server's mail
    user."""
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(maildir, sub), exist_ok=True)
        os.chmod(os.path.join(maildir, sub), 0o777)
    os.chmod(maildir, 0o777)
    anchor = anchor_of(anchor_day or datetime.datetime.now(datetime.timezone.utc).date())
    cut = anchor - datetime.timedelta(days=OLDER_THAN_DAYS)
    rng = random.Random(SEED)
    dates = random.Random(DATE_SEED)
    names, spam, sizes = [], set(), []
    for number in range(1, count + 1):
        text, arrived = message(rng, dates, anchor, number)
        name = file_name(number)
        head = text.split("\n\n", 1)[0]
        if SPAM_PATTERN.search(head):
            spam.add(name)
        # The one selection the age rule and the subject rule share; a slip here would make the
        # benchmark compare different work.
        if (name in spam) != (arrived < cut):
            raise AssertionError(f"message {number}: tagged and old disagree")
        data = text.encode("utf-8")
        path = os.path.join(maildir, "new", name)
        with open(path, "wb") as out:
            out.write(data)
        os.chmod(path, 0o666)
        names.append(name)
        sizes.append(len(data) + data.count(b"\n"))
    return Corpus(names, frozenset(spam), sizes)


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    day = datetime.date.fromisoformat(sys.argv[3]) if len(sys.argv) == 4 else None
    built = write(sys.argv[1], int(sys.argv[2]), day)
    print(f"{sys.argv[2]} messages, {len(built.spam)} of them tagged spam and dated more than "
          f"{OLDER_THAN_DAYS} days before the anchor, {sum(built.sizes)} bytes")
