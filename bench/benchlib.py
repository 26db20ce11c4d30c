#!/usr/bin/python3
"""Helpers for bench/run.sh: free ports, waiting for the server, and the summary of a run."""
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


def cmd_summary(work, size_mb, small_cmds):
    """Prints the figures of the run kept in work; returns 0 when every target passes."""
    runs = {}
    with open(os.path.join(work, "results.tsv")) as f:
        for line in f:
            client, direction, _pair, t0, t1, rss, cpu = line.rstrip("\n").split("\t")
            runs.setdefault((client, direction), []).append(
                (float(t1) - float(t0), int(rss), float(cpu)))
    mib = size_mb  # files are SIZE_MB MiB
    rows = []
    med = {}
    rss = {}
    for direction in ("download", "upload"):
        for client in ("velkftp", "curl"):
            r = runs[(client, direction)]
            walls = [w for w, _, _ in r]
            med[(client, direction)] = statistics.median(walls)
            rss[(client, direction)] = max(k for _, k, _ in r)
            cpu = statistics.median(c for _, _, c in r)
            rows.append((direction, client, len(r), med[(client, direction)], min(walls), max(walls),
                         mib / med[(client, direction)], cpu, rss[(client, direction)]))
    print()
    print("Wall time and peak memory (%d MiB file, medians of paired runs)" % size_mb)
    print("%-9s %-8s %4s %9s %7s %7s %6s %10s %12s" % ("direction", "client", "runs", "median s",
                                                      "min s", "max s", "MiB/s", "median cpu",
                                                      "max RSS KiB"))
    for row in rows:
        print("%-9s %-8s %4d %9.3f %7.3f %7.3f %6.0f %10.2f %12d" % row)

    sc = {}
    print()
    print("System calls (strace -c -f, one run each, whole process)")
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

    down = med[("velkftp", "download")] / med[("curl", "download")]
    up = med[("velkftp", "upload")] / med[("curl", "upload")]
    peak = max(rss[("velkftp", "download")], rss[("velkftp", "upload")])
    targets = [
        ("download wall time <= 0.85 x curl", "%.3f x" % down, down <= 0.85),
        ("upload wall time <= 1.00 x curl", "%.3f x" % up, up <= 1.0),
        ("velkftp peak RSS <= 2 MiB", "%d KiB" % peak, peak <= 2048),
        ("<= 48 syscalls per MiB, download", "%.1f" % sc[("velkftp", "download")],
         sc[("velkftp", "download")] <= 48),
        ("<= 48 syscalls per MiB, upload", "%.1f" % sc[("velkftp", "upload")],
         sc[("velkftp", "upload")] <= 48),
        ("<= 4 syscalls per small command", "%.2f" % per_cmd, per_cmd <= 4),
    ]
    print()
    print("Targets")
    for name, value, ok in targets:
        print("  %-36s %12s  %s" % (name, value, verdict(ok)))
    failed = sum(1 for _, _, ok in targets if not ok)
    print("%d of %d targets pass" % (len(targets) - failed, len(targets)))
    return 1 if failed else 0


def main(argv):
    if len(argv) >= 2 and argv[1] == "ports":
        return cmd_ports(int(argv[2]))
    if len(argv) >= 2 and argv[1] == "wait":
        return cmd_wait(int(argv[2]), float(argv[3]))
    if len(argv) >= 2 and argv[1] == "busy":
        return cmd_busy(float(argv[2]))
    if len(argv) >= 2 and argv[1] == "summary":
        return cmd_summary(argv[2], int(argv[3]), int(argv[4]))
    print("usage: benchlib.py ports N | wait PORT SECONDS | busy SECONDS |"
          " summary WORKDIR SIZE_MB SMALL_CMDS",
          file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
