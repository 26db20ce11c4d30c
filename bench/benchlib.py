#!/usr/bin/python3
"""Helpers for bench/run.sh: free ports, waiting for the server, the summary of a run, and the
summary of several runs pooled (benchlib.py pool DIR1/results.tsv DIR2/results.tsv ...)."""
import os
import socket
import statistics
import sys
import time

MIB = 1024 * 1024


def port_free(port):
    """Returns True when 127.0.0.1:port can be bound right now."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def cmd_ports(count):
    """Prints a free control port and the first and last port of a free block of count ports."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    ctrl = s.getsockname()[1]
    s.close()
    # Below the usual ephemeral range (32768..), so client connections never take these.
    for base in range(20000, 32000 - count, count):
        block = range(base, base + count)
        if ctrl not in block and all(port_free(p) for p in block):
            print(ctrl, base, base + count - 1)
            return 0
    print("no free block of %d ports" % count, file=sys.stderr)
    return 1


def cmd_wait(port, seconds):
    """Returns 0 once a 220 greeting is read from 127.0.0.1:port, 1 after seconds without."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as c:
                if c.recv(100).startswith(b"220"):
                    c.sendall(b"QUIT\r\n")
                    return 0
        except OSError:
            pass
        time.sleep(0.05)
    return 1


def cpu_times():
    """Returns (busy, steal, total) jiffies of all CPUs together, from /proc/stat."""
    with open("/proc/stat") as f:
        fields = [int(x) for x in f.readline().split()[1:9]]
    idle = fields[3] + fields[4]  # idle and iowait
    steal = fields[7]  # taken by the host for other guests
    return sum(fields) - idle - steal, steal, sum(fields)


def cmd_busy(seconds):
    """Prints how many CPUs' worth of work (and of host steal) the next seconds saw."""
    b0, s0, t0 = cpu_times()
    time.sleep(seconds)
    b1, s1, t1 = cpu_times()
    n = os.cpu_count()
    span = max(t1 - t0, 1)
    print("%.2f of %d CPUs busy, %.2f stolen by the host" % ((b1 - b0) / span * n, n,
                                                            (s1 - s0) / span * n))
    return 0


def strace_calls(path):
    """Returns (total calls, {syscall: calls}) from an `strace -c` summary file."""
    per = {}
    total = None
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 5 or not fields[0].replace(".", "").isdigit():
                continue
            if fields[-1] == "total":
                total = int(fields[3])
            else:
                per[fields[-1]] = int(fields[3])
    if total is None:
        raise SystemExit("no total line in " + path)
    return total, per


def top(per, n=6):
    """Returns the n most frequent calls as 'name count, ...'."""
    items = sorted(per.items(), key=lambda kv: -kv[1])[:n]
    return ", ".join("%s %d" % kv for kv in items)


def verdict(ok):
    return "PASS" if ok else "FAIL"


def quantile(xs, q):
    """Returns the q-quantile of xs, interpolated between the neighbouring values."""
    xs = sorted(xs)
    pos = (len(xs) - 1) * q
    lo = int(pos)
    hi = min(lo + 1, len(xs) - 1)
    return xs[lo] + (xs[hi] - xs[lo]) * (pos - lo)


# The targets of each protocol (issue 33): (direction, 'wall'|'cpu'|'cpu+srv', at most this times
# curl's median), and velkftp's peak RSS at most this times curl's. With a base binary, no median
# of velkftp's may exceed the base's by more than BASE_SLACK.
TARGETS = {
    "ftp": ([("download", "wall", 0.6), ("download", "cpu", 0.5), ("upload", "wall", 1.0),
             ("upload", "cpu", 0.9), ("upload", "cpu+srv", 0.95)], 0.4),
    "ftps": ([("download", "wall", 0.85), ("download", "cpu", 0.8), ("upload", "wall", 1.0),
              ("upload", "cpu", 1.0)], 0.6),
}
BASE_SLACK = 1.02
TITLE = {"ftp": "Plain FTP", "ftps": "FTPS"}


def read_runs(paths):
    """Returns {protocol: {(client, direction): {pair key: (wall s/GiB, cpu s/GiB, rss KiB,
    server cpu s/GiB or None)}}} from results files; a pair key is (file index, pair), so the
    pairs of several runs stay apart. Files of 8 columns have no server CPU time, files of 8 or 9
    no protocol: they hold plain FTP runs."""
    runs = {}
    for i, path in enumerate(paths):
        with open(path) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if len(fields) not in (8, 9, 10):
                    raise SystemExit("%s: not a results line: %r" % (path, line))
                client, direction, pair, t0, t1, rss, cpu, size_mb = fields[:8]
                gib = int(size_mb) / 1024
                srv = float(fields[8]) / gib if len(fields) >= 9 else None
                proto = fields[9] if len(fields) == 10 else "ftp"
                if proto not in TARGETS:
                    raise SystemExit("%s: unknown protocol %r" % (path, proto))
                runs.setdefault(proto, {}).setdefault((client, direction), {})[(i, pair)] = (
                    (float(t1) - float(t0)) / gib, float(cpu) / gib, int(rss), srv)
    return runs


def spread(xs):
    """Returns 'min / 25 % / 75 % / max' of xs."""
    return "%.3f / %.3f / %.3f / %.3f" % (min(xs), quantile(xs, 0.25), quantile(xs, 0.75), max(xs))


def ratio_lines(runs, med, direction, a, b):
    """Prints the ratios of client a's figures over client b's in one direction."""
    v = runs[(a, direction)]
    c = runs[(b, direction)]
    keys = sorted(set(v) & set(c))
    for kind, k in (("wall", 0), ("cpu", 1)):
        ratio = med[(a, direction, kind)] / med[(b, direction, kind)]
        pairs = [v[key][k] / c[key][k] for key in keys if c[key][k] > 0]
        print("  %-9s %-12s %.3f   pairs %3d: median %.3f, %s" % (
            direction, kind, ratio, len(pairs), statistics.median(pairs), spread(pairs)))
    return v, c, keys


def transfer_figures(runs, nfiles, proto):
    """Prints wall and CPU time per GiB and peak RSS of one protocol's runs; returns (medians
    {(client, direction, 'wall'|'cpu'): s/GiB}, peak RSS {(client, direction): KiB})."""
    med = {}
    rss = {}
    clients = ["velkftp", "curl"]
    if any(client == "base" for client, _ in runs):
        clients.insert(1, "base")
    print()
    print("%s transfers (%d results file%s; medians over runs, s per GiB; spread min / 25 %% / 75 %% / max;"
          % (TITLE[proto], nfiles, "" if nfiles == 1 else "s"))
    print("cpu: the client's user+sys; srv cpu: the busy time of the server's CPU meanwhile)")
    print("%-9s %-8s %5s %8s %-31s %8s %-31s %8s %8s" % (
        "direction", "client", "runs", "wall", "wall spread", "cpu", "cpu spread", "RSS KiB",
        "srv cpu"))
    for direction in ("download", "upload"):
        for client in clients:
            r = runs.get((client, direction))
            if not r:
                raise SystemExit("no %s %s runs" % (client, direction))
            walls = [w for w, _, _, _ in r.values()]
            cpus = [c for _, c, _, _ in r.values()]
            srvs = [s for _, _, _, s in r.values() if s is not None]
            med[(client, direction, "wall")] = statistics.median(walls)
            med[(client, direction, "cpu")] = statistics.median(cpus)
            both = [c + s for _, c, _, s in r.values() if s is not None]
            if both:
                med[(client, direction, "cpu+srv")] = statistics.median(both)
            rss[(client, direction)] = max(k for _, _, k, _ in r.values())
            print("%-9s %-8s %5d %8.3f %-31s %8.3f %-31s %8d %8s" % (
                direction, client, len(r), med[(client, direction, "wall")], spread(walls),
                med[(client, direction, "cpu")], spread(cpus), rss[(client, direction)],
                "%.3f" % statistics.median(srvs) if srvs else "-"))
    print()
    print("velkftp / curl: ratio of the medians; median and spread of the per-pair ratios")
    for direction in ("download", "upload"):
        v, c, keys = ratio_lines(runs, med, direction, "velkftp", "curl")
        # On loopback some of one side's work is done, and counted, on the other's CPU.
        both = [key for key in keys if v[key][3] is not None and c[key][3] is not None]
        if both:
            vt = [v[key][1] + v[key][3] for key in both]
            ct = [c[key][1] + c[key][3] for key in both]
            pairs = [a / b for a, b in zip(vt, ct)]
            print("  %-9s %-12s %.3f   pairs %3d: median %.3f, %s  (client+server %.3f / %.3f s/GiB)"
                  % (direction, "cpu+srv cpu", statistics.median(vt) / statistics.median(ct),
                     len(pairs), statistics.median(pairs), spread(pairs), statistics.median(vt),
                     statistics.median(ct)))
    if "base" in clients:
        print()
        print("velkftp / base (the other binary, same minutes): ratio of the medians; per-pair ratios")
        for direction in ("download", "upload"):
            ratio_lines(runs, med, direction, "velkftp", "base")
    return med, rss


def results_mib(work):
    """Returns the file size in MiB of the run kept in work."""
    with open(os.path.join(work, "results.tsv")) as f:
        return int(f.readline().rstrip("\n").split("\t")[7])


def tls_syscall_figures(work, note=""):
    """Prints the system-call counts of the FTPS strace runs kept in work; returns True when
    there were any."""
    names = {(c, d): os.path.join(work, "strace-ftps-%s-%s.txt" % (c, d))
             for d in ("download", "upload") for c in ("velkftp", "curl")}
    if not all(os.path.exists(n) for n in names.values()):
        return False
    mib = results_mib(work)
    print()
    print("FTPS system calls (strace -c -f, one run each, whole process%s)" % note)
    print("%-9s %-8s %9s %9s  %s" % ("direction", "client", "calls", "per MiB", "most frequent"))
    for direction in ("download", "upload"):
        for client in ("velkftp", "curl"):
            total, per = strace_calls(names[(client, direction)])
            print("%-9s %-8s %9d %9.1f  %s" % (direction, client, total, total / mib, top(per)))
    return True


def syscall_figures(work, small_cmds, note=""):
    """Prints the system-call counts of the plain FTP strace runs kept in work; returns (per MiB
    {(client, direction): calls}, calls per small command), or None when work has none."""
    names = ["strace-%s-%s.txt" % (c, d) for d in ("download", "upload") for c in ("velkftp", "curl")]
    if not all(os.path.exists(os.path.join(work, n)) for n in names + ["strace-small.txt",
                                                                       "strace-empty.txt"]):
        return None
    mib = results_mib(work)
    sc = {}
    print()
    print("System calls (strace -c -f, one run each, whole process%s)" % note)
    print("%-9s %-8s %9s %9s  %s" % ("direction", "client", "calls", "per MiB", "most frequent"))
    for direction in ("download", "upload"):
        for client in ("velkftp", "curl"):
            total, per = strace_calls(os.path.join(work, "strace-%s-%s.txt" % (client, direction)))
            sc[(client, direction)] = total / mib
            print("%-9s %-8s %9d %9.1f  %s" % (direction, client, total, total / mib, top(per)))

    tot_s, per_s = strace_calls(os.path.join(work, "strace-small.txt"))
    tot_e, per_e = strace_calls(os.path.join(work, "strace-empty.txt"))
    per_cmd = (tot_s - tot_e) / small_cmds
    diff = {k: (v - per_e.get(k, 0)) / small_cmds for k, v in per_s.items()}
    diff = {k: v for k, v in diff.items() if abs(v) >= 0.005}
    print()
    print("Small commands: %d x NOOP/PWD: %d calls, login+QUIT alone: %d calls, %.2f per command (%s)"
          % (small_cmds, tot_s, tot_e, per_cmd,
             ", ".join("%s %.2f" % kv for kv in sorted(diff.items(), key=lambda kv: -kv[1]))))
    return sc, per_cmd


def protocol_targets(runs, nfiles, proto):
    """Prints one protocol's transfer figures; returns its targets as (name, value, ok)."""
    med, rss = transfer_figures(runs, nfiles, proto)

    def ratio(direction, kind):
        return med[("velkftp", direction, kind)] / med[("curl", direction, kind)]

    limits, peak_limit = TARGETS[proto]
    targets = []
    for direction, kind, limit in limits:
        if ("velkftp", direction, kind) not in med or ("curl", direction, kind) not in med:
            continue
        r = ratio(direction, kind)
        targets.append(("%s %s %s time <= %.2f x curl" % (
            proto, direction, "CPU" if kind == "cpu" else kind, limit), "%.3f x" % r, r <= limit))
    for direction in ("download", "upload"):
        r = rss[("velkftp", direction)] / rss[("curl", direction)]
        targets.append(("%s %s peak RSS <= %.1f x curl" % (proto, direction, peak_limit),
                        "%.3f x" % r, r <= peak_limit))
        for kind in ("wall", "cpu"):
            if ("base", direction, kind) in med:
                r = med[("velkftp", direction, kind)] / med[("base", direction, kind)]
                targets.append(("%s %s %s time <= %.2f x the base" % (proto, direction, kind,
                                                                       BASE_SLACK),
                                "%.3f x" % r, r <= BASE_SLACK))
    return targets


def report(paths, small_cmds):
    """Prints the figures of the results files (and of the strace runs beside the first that has
    them) and the targets; returns 0 when every target passes."""
    runs = read_runs(paths)
    targets = []
    for proto in ("ftp", "ftps"):
        if proto in runs:
            targets += protocol_targets(runs[proto], len(paths), proto)
    sys_figs = None
    tls_figs = False
    for path in paths:
        work = os.path.dirname(os.path.abspath(path))
        note = "; the runs in " + work if len(paths) > 1 else ""
        if "ftp" in runs and not sys_figs:
            sys_figs = syscall_figures(work, small_cmds, note)
        if "ftps" in runs and not tls_figs:
            tls_figs = tls_syscall_figures(work, note)

    if "ftp" in runs and sys_figs:
        sc, per_cmd = sys_figs
        targets += [
            # no more than edc6121 made (30.4 and 32.4 per MiB)
            ("ftp <= 30.4 syscalls per MiB, download", "%.1f" % sc[("velkftp", "download")],
             sc[("velkftp", "download")] <= 30.4),
            ("ftp <= 32.4 syscalls per MiB, upload", "%.1f" % sc[("velkftp", "upload")],
             sc[("velkftp", "upload")] <= 32.4),
            # two sends, the reply's poll and recv, and the console's write before that poll:
            # a log must show a run that hangs up to its last step
            ("ftp <= 5 syscalls per small command", "%.2f" % per_cmd, per_cmd <= 5),
        ]
    elif "ftp" in runs:
        print()
        print("(no strace summaries beside the results files: no system-call targets)")
    print()
    print("Targets")
    for name, value, ok in targets:
        print("  %-40s %12s  %s" % (name, value, verdict(ok)))
    failed = sum(1 for _, _, ok in targets if not ok)
    print("%d of %d targets pass" % (len(targets) - failed, len(targets)))
    return 1 if failed else 0


def cmd_summary(work, small_cmds):
    """Prints the figures of the run kept in work; returns 0 when every target passes."""
    return report([os.path.join(work, "results.tsv")], small_cmds)


def cmd_pool(paths, small_cmds=200):
    """Prints the figures of the pairs of several runs together."""
    return report(paths, small_cmds)


def main(argv):
    if len(argv) >= 2 and argv[1] == "ports":
        return cmd_ports(int(argv[2]))
    if len(argv) >= 2 and argv[1] == "wait":
        return cmd_wait(int(argv[2]), float(argv[3]))
    if len(argv) >= 2 and argv[1] == "busy":
        return cmd_busy(float(argv[2]))
    if len(argv) == 4 and argv[1] == "summary":
        return cmd_summary(argv[2], int(argv[3]))
    if len(argv) >= 3 and argv[1] == "pool":
        return cmd_pool(argv[2:], int(os.environ.get("SMALL_CMDS", "200")))
    print("usage: benchlib.py ports N | wait PORT SECONDS | busy SECONDS |"
          " summary WORKDIR SMALL_CMDS | pool RESULTS.tsv...",
          file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
