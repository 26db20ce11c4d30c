#!/usr/bin/python3
"""Writes velkftp command files for many files, so that a nightly job needs none by hand.

  jobgen.py upload DIR OUT [--part] [--verify xsha256|size|none]
      a command file OUT for an upload of every regular file in DIR (not its subdirectories),
      in name order: PASV, +NAME, STOR NAME and the check, for each. With --part each goes
      up as NAME.part and is renamed (RNFR NAME.part, RNTO NAME) once whole and checked, so
      that nobody on the server sees a half file under its name.
  jobgen.py download LISTING OUT [--verify xsha256|size|none]
      a command file OUT for a download of each name of LISTING, the file an NLST run wrote
      (one name a line, CR LF or LF): PASV, -NAME, RETR NAME and the check, for each.

--verify names the check after each transfer: XSHA256 (default; where the server has it, FEAT
lists it; HASH for a name with blanks, which the X commands of proftpd read as a byte range),
SIZE (nearly every server has it) or none. OUT begins with TYPE I; log in with a
command file of your own before it (USER, PASS: mode 600), and end with QUIT:

  velkftp HOST 21 60 '!login.cmd' '!OUT' QUIT

Beside OUT goes OUT.env, the settings the job needs, one NAME=value a line (what a shell's
`set -a; . OUT.env` and systemd's EnvironmentFile= read): VELKFTP_LONG_NAMES=1 when a name is
longer than velkftp's classic 12 characters; empty otherwise.

A name velkftp or the protocol cannot carry as it is is refused with its reason, never
changed: one holding CR or LF (the server would read two commands), one beginning with +, -,
! or # (a command-file line would read as an announcement, a command file or a comment), one
beginning or ending with a blank (servers differ on it), one holding a TAB, two blanks in a row
or a # after a blank (velkftp --check, which the examples run first, fails such a command), one of a single "." or "..", a
listing's name that holds a / (the server's listing must not choose where a file lands), or one
longer than velkftp takes (4095 bytes) or than a command-file line (128 characters, or 4096
with the VELKFTP_LONG_NAMES=1 that a name longer than 12 characters sets). Any
refusal ends with status 1 and writes nothing; the reasons go to standard error.
"""

import argparse
import os
import sys

CLASSIC_NAME = 12  # velkftp's local name limit without VELKFTP_LONG_NAMES=1
LINE = 128  # the longest command-file line velkftp takes
LONGEST = 4095  # the longest local name velkftp takes
LONG_LINE = LONGEST + 1  # the longest command-file line with VELKFTP_LONG_NAMES=1: a sign and a name


def refusal(name, upload):
    """Return why `name` cannot be carried as it is, or None."""
    if not upload and "/" in name:
        # the listing is the server's: its names must not choose where a local file lands
        return "it names a path (it holds a /), which would choose where the file lands"
    if "\r" in name or "\n" in name:
        return "it holds a line break (CR or LF): the server would read two commands"
    if name[:1] in ("+", "-", "!", "#"):
        return ("it begins with %r: as a command-file line it would read as %s"
                % (name[0], {"+": "an upload announcement", "-": "a download announcement",
                             "!": "a command file", "#": "a comment"}[name[0]]))
    if name != name.strip(" \t"):
        return "it begins or ends with a blank: servers differ on whether it is the name's"
    # what velkftp warns of, and --check fails, in a command: the job must pass its own check
    if "\t" in name:
        return "it holds a TAB: a server may split the command there (velkftp --check fails it)"
    if "  " in name:
        return ("it holds two blanks in a row: a server may read them as one (velkftp --check "
                "fails it)")
    if " #" in name:
        return ("it holds a # after a blank, which reads as a comment meant to be left out "
                "(velkftp --check fails it)")
    if name in ("", ".", ".."):
        return "it is no file's name"
    if "\0" in name:
        return "it holds a NUL byte"
    if len(name.encode()) > LONGEST:
        return "it is longer than %d bytes" % LONGEST
    return None


def lines_for(name, upload, part, verify):
    """Return the command-file lines that move `name` one way and check it."""
    remote = name + ".part" if part else name
    out = ["PASV", ("+" if upload else "-") + name,
           ("STOR " if upload else "RETR ") + remote]
    if verify == "xsha256" and (" " in remote or "\t" in remote):
        # proftpd reads the words after an X command's first as a byte range (501 for a name
        # with blanks); HASH takes its argument whole, and is there where XSHA256 is
        out += ["# XSHA256 takes no name with blanks: HASH instead", "HASH " + remote]
    elif verify == "xsha256":
        out.append("XSHA256 " + remote)
    elif verify == "size":
        out.append("SIZE " + remote)
    if part:
        out += ["RNFR " + remote, "RNTO " + name]
    return out


def listing_names(path):
    """Return the names of an NLST listing at `path`, one a line (CR LF or LF ends a line)."""
    with open(path, "rb") as f:
        data = f.read()
    names = []
    for raw in data.split(b"\n"):
        raw = raw[:-1] if raw.endswith(b"\r") else raw
        if raw:
            # bytes that are not UTF-8 stay as they came, and reach the command file unchanged
            names.append(raw.decode("utf-8", "surrogateescape"))
    return names


def main(argv):
    p = argparse.ArgumentParser(prog="jobgen.py", description=__doc__.split("\n")[0])
    p.add_argument("way", choices=["upload", "download"])
    p.add_argument("source", help="the directory (upload) or the NLST listing (download)")
    p.add_argument("out", help="the command file to write; OUT.env goes beside it")
    p.add_argument("--part", action="store_true", help="upload as NAME.part, then rename")
    p.add_argument("--verify", choices=["xsha256", "size", "none"], default="xsha256")
    a = p.parse_args(argv)
    if a.part and a.way == "download":
        p.error("--part is for uploads")
    upload = a.way == "upload"
    if upload:
        names = sorted(e.name for e in os.scandir(a.source)
                       if e.is_file(follow_symlinks=True))
    else:
        names = listing_names(a.source)
    lines, refused, long_names = ["TYPE I"], [], False
    for name in names:
        why = refusal(name, upload)
        if why is None:
            body = lines_for(name, upload, a.part, a.verify)
            # a line over 128 characters comes of a name over 12, for which OUT.env sets
            # VELKFTP_LONG_NAMES=1, and velkftp then takes longer lines
            limit = LONG_LINE if len(name.encode("utf-8", "surrogateescape")) > CLASSIC_NAME else LINE
            if max(len(line.encode("utf-8", "surrogateescape")) for line in body) > limit:
                why = "a command-file line for it would be longer than %d characters" % limit
        if why is not None:
            refused.append((name, why))
            continue
        long_names = long_names or len(name.encode("utf-8", "surrogateescape")) > CLASSIC_NAME
        lines += body
    for name, why in refused:
        print("jobgen.py: refused %r: %s" % (name, why), file=sys.stderr)
    if refused:
        print("jobgen.py: nothing written: %d name(s) refused" % len(refused), file=sys.stderr)
        return 1
    if len(lines) == 1:
        print("jobgen.py: no file to %s in %s" % (a.way, a.source), file=sys.stderr)
    text = "".join(line + "\n" for line in lines).encode("utf-8", "surrogateescape")
    env = b"VELKFTP_LONG_NAMES=1\n" if long_names else b""
    for path, content in ((a.out, text), (a.out + ".env", env)):
        tmp = path + ".new"
        with open(tmp, "wb") as f:
            f.write(content)
        os.replace(tmp, path)  # a job reading the old file never sees half a new one
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
