#!/usr/bin/env python3
"""Writes samples/sshd.log: a deterministic sshd log (~300 KB) in the shape
of a small internet-facing server's auth log, and samples/sshd_templates.csv,
the templates of its message kinds.

The lines come from a fixed linear congruential generator, so the files are
the same on every machine and Python version. Run from the repository root:
    python3 scripts/make_sample_sshd.py
"""
import os

state = 19700101


def rnd(n):
    """A number in [0, n) from a 31-bit LCG."""
    global state
    state = (state * 1103515245 + 12345) & 0x7FFFFFFF
    return (state >> 8) % n


TEMPLATES = [
    ("E1", "Accepted password for <*> from <*> port <*> ssh2"),
    ("E2", "Failed password for <*> from <*> port <*> ssh2"),
    ("E3", "Failed password for invalid user <*> from <*> port <*> ssh2"),
    ("E4", "Connection closed by <*> [preauth]"),
    ("E5", "Received disconnect from <*>: 11: <*> [preauth]"),
    ("E6", "Invalid user <*> from <*>"),
    ("E7", "input_userauth_request: invalid user <*> [preauth]"),
    ("E8", "pam_unix(sshd:auth): check pass; user unknown"),
    ("E9", "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=<*>"),
    ("E10", "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=<*>  user=<*>"),
    ("E11", "reverse mapping checking getaddrinfo for <*> [<*>] failed - POSSIBLE BREAK-IN ATTEMPT!"),
    ("E12", "pam_unix(sshd:session): session opened for user <*> by (uid=0)"),
    ("E13", "pam_unix(sshd:session): session closed for user <*>"),
    ("E14", "Did not receive identification string from <*>"),
    ("E15", "PAM <*> more authentication failures; logname= uid=0 euid=0 tty=ssh ruser= rhost=<*>  user=<*>"),
    ("E16", "Disconnecting: Too many authentication failures for <*> [preauth]"),
]

USERS = ["root", "admin", "test", "oracle", "ubuntu", "guest", "postgres", "git", "user", "ftpuser"]
STAFF = ["fztu", "alice", "deploy"]
HOSTS = ["ns.example.net", "static.vps-host.example", "mail.example.org", "dsl-pool.example.com"]
MONTHS = ["Dec", "Jan"]


def ip():
    return "%d.%d.%d.%d" % (1 + rnd(222), rnd(256), rnd(256), 1 + rnd(254))


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples")
    with open(os.path.join(root, "sshd_templates.csv"), "w", newline="") as f:
        f.write("EventId,EventTemplate\n")
        for eid, text in TEMPLATES:
            f.write('%s,"%s"\n' % (eid, text.replace('"', '""')))

    lines = []
    day, sec, pid = 10, 6 * 3600, 24200
    attackers = [ip() for _ in range(40)]
    while len(lines) < 3000:
        sec += rnd(40)
        if sec >= 86400:
            sec -= 86400
            day += 1
        stamp = "%s %2d %02d:%02d:%02d" % (MONTHS[0], day, sec // 3600, sec // 60 % 60, sec % 60)
        pid += 1 + rnd(3)
        head = "%s LabSZ sshd[%d]: " % (stamp, pid)
        src = attackers[rnd(len(attackers))]
        kind = rnd(100)
        if kind < 5:
            user = STAFF[rnd(len(STAFF))]
            lines.append(head + "Accepted password for %s from 10.0.%d.%d port %d ssh2"
                         % (user, rnd(4), 2 + rnd(200), 40000 + rnd(25000)))
            lines.append(head + "pam_unix(sshd:session): session opened for user %s by (uid=0)" % user)
            lines.append(head + "pam_unix(sshd:session): session closed for user %s" % user)
        elif kind < 60:
            user = USERS[rnd(len(USERS))]
            port = 30000 + rnd(35000)
            if rnd(3) == 0:
                lines.append(head + "reverse mapping checking getaddrinfo for %s [%s] failed - POSSIBLE BREAK-IN ATTEMPT!"
                             % (HOSTS[rnd(len(HOSTS))], src))
            if user == "root":
                lines.append(head + "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=%s  user=root" % src)
                for _ in range(1 + rnd(5)):
                    lines.append(head + "Failed password for root from %s port %d ssh2" % (src, port))
                if rnd(4) == 0:
                    lines.append(head + "Disconnecting: Too many authentication failures for root [preauth]")
                    lines.append(head + "PAM 5 more authentication failures; logname= uid=0 euid=0 tty=ssh ruser= rhost=%s  user=root" % src)
            else:
                lines.append(head + "Invalid user %s from %s" % (user, src))
                lines.append(head + "input_userauth_request: invalid user %s [preauth]" % user)
                lines.append(head + "pam_unix(sshd:auth): check pass; user unknown")
                lines.append(head + "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=%s" % src)
                lines.append(head + "Failed password for invalid user %s from %s port %d ssh2" % (user, src, port))
            lines.append(head + "Received disconnect from %s: 11: Bye Bye [preauth]" % src)
        elif kind < 85:
            lines.append(head + "Connection closed by %s [preauth]" % src)
        elif kind < 97:
            lines.append(head + "Did not receive identification string from %s" % src)
        else:
            # A line no template covers: it travels in the verbatim stream.
            lines.append(head + "error: Received disconnect from %s: 3: com.jcraft.jsch.JSchException: Auth fail [preauth]" % src)
    with open(os.path.join(root, "sshd.log"), "w", newline="") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
