"""share/exit-statuses.tsv is the one table of exit statuses and their retry classes; every other
place that lists them must agree with it: the usage text, src/status.h, README.md (the exit-status
table and the retry rule), docs/reference.md (the scheduler table), the man page's EXIT STATUS,
the shell `case` statements of the examples, the README and the reference, the systemd service's
RestartPreventExitStatus= and the Kubernetes CronJob's podFailurePolicy, and the names and
classes of the run report's end line (src/report.cpp).

VELKFTP_BIN names the binary whose usage text is read (ctest sets it).
"""

import os
import re
import subprocess
from pathlib import Path

import pytest
import yaml

TREE = Path(__file__).resolve().parents[2]
TABLE = TREE / "share" / "exit-statuses.tsv"
CLASSES = {"success", "retry", "depends", "person", "unused"}
# What a scheduler does with each class: a retry may mend "retry" and "depends" statuses (a
# bounded number of tries), never the others.
RETRIED = {"retry", "depends"}


def read_table():
    """Return the table as a list of (status, name, class), in its order."""
    rows = []
    lines = [line for line in TABLE.read_text().splitlines() if line and not line.startswith("#")]
    assert lines[0].split("\t") == ["status", "name", "class"], lines[0]
    for line in lines[1:]:
        cells = line.split("\t")
        assert len(cells) == 3 and cells[0].isdigit(), "bad row in %s: %r" % (TABLE, line)
        rows.append((int(cells[0]), cells[1], cells[2]))
    return rows


ROWS = read_table()
STATUSES = [r[0] for r in ROWS]


def of_class(*classes):
    """Return the sorted statuses of the given classes."""
    return sorted(s for s, _, c in ROWS if c in classes)


def numbers(text):
    """Return the sorted numbers of 1 or 2 digits in text (reply codes have 3)."""
    return sorted({int(n) for n in re.findall(r"(?<!\d)\d{1,2}(?!\d)", text)})


def section(text, heading, name):
    """Return the part of a Markdown text from `heading` to the next heading of its level or
    above."""
    level = len(heading) - len(heading.lstrip("#"))
    start = text.find("\n" + heading + "\n")
    assert start >= 0, "%s has no heading %r" % (name, heading)
    body = text[start + len(heading) + 2:]
    end = re.search(r"^#{1,%d} " % level, body, re.M)
    return body[:end.start()] if end else body


# --- the table itself ------------------------------------------------------------------------


def test_table_is_well_formed():
    assert STATUSES == list(range(len(ROWS))), "statuses must run from 0 without a gap"
    names = [r[1] for r in ROWS]
    assert len(set(names)) == len(names), "names must be unique"
    assert all(re.fullmatch(r"[a-z0-9]+(-[a-z0-9]+)*", n) for n in names), names
    assert {r[2] for r in ROWS} <= CLASSES
    assert of_class("success") == [0]


# --- the places that list statuses -----------------------------------------------------------
# Each reads one place and returns what it says, in the table's terms.


def usage_statuses():
    binary = os.environ.get("VELKFTP_BIN") or str(TREE / "build" / "velkftp")
    p = subprocess.run([binary], capture_output=True, timeout=30)
    return [int(n) for n in re.findall(rb"^\s+(\d+) = \S", p.stdout, re.M)]


def status_h():
    text = (TREE / "src" / "status.h").read_text()
    return [(int(n), name.lower().replace("_", "-"))
            for name, n in re.findall(r"\bST_(\w+)\s*=\s*(\d+)", text)]


def report_tables():
    """Return (name, class) of each status as the run report's end line gives them
    (src/report.cpp's statusNames and statusClasses)."""
    text = (TREE / "src" / "report.cpp").read_text()

    def strings(array):
        found = re.search(r"\b%s\[\] = \{(.*?)\};" % array, text, re.S)
        assert found, "src/report.cpp has no %s" % array
        return re.findall(r'"([^"]*)"', found.group(1))
    return list(zip(strings("statusNames"), strings("statusClasses")))


def readme():
    return (TREE / "README.md").read_text()


def reference():
    return (TREE / "docs" / "reference.md").read_text()


def readme_rows():
    """Return (status, meaning) of each row of the README's exit-status table."""
    table = section(readme(), "## Exit status", "README.md")
    return [(int(n), meaning) for n, meaning in re.findall(r"^\| (\d+) \| ([^|]*)\|", table, re.M)]


def man_entries():
    """Return (status, first line) of each entry of the man page's EXIT STATUS."""
    text = (TREE / "velkftp.1").read_text()
    part = text.split("\n.SH EXIT STATUS\n", 1)
    assert len(part) == 2, "velkftp.1 has no .SH EXIT STATUS"
    part = part[1].split("\n.SH ", 1)[0]
    return [(int(n), line) for n, line in re.findall(r"^\.TP\n\.B (\d+)\n(.*)$", part, re.M)]


def man_retry_rule():
    """Return (statuses a retry may cure, those it may cure under a condition) from the
    paragraph after the man page's list of statuses."""
    text = (TREE / "velkftp.1").read_text().split("\n.SH EXIT STATUS\n", 1)[1]
    text = text.split("\n.SH ", 1)[0].replace("\n", " ")
    found = re.search(r"Codes ([\d, and]+) usually mean .*? so may ([\d, and]+) after ", text)
    assert found, "velkftp.1: no 'Codes ... usually mean ... so may ... after' in EXIT STATUS"
    assert re.search(r"With 5, .*4xx .*worth a retry", text), "velkftp.1: no rule for 5"
    return numbers(found.group(1)), sorted(numbers(found.group(2)) + [5])


def readme_retry_rule():
    """Return (statuses worth a retry, those worth one under a condition) from the README's
    retry rule."""
    text = section(readme(), "### Retry or call a person: one rule", "README.md").replace("\n", " ")
    found = re.search(r"statuses \(([\d, ]+), and ([\d, or]+) after [^)]*\) are worth a retry", text)
    assert found, "README.md: no 'statuses (..., and ... after ...) are worth a retry'"
    assert re.search(r"\*\*5 is worth a retry when the server's last reply was a 4xx", text), \
        "README.md: no rule for 5"
    return numbers(found.group(1)), sorted(numbers(found.group(2)) + [5])


def reference_scheduler_classes():
    """Return {class: statuses} from the table of the reference's scheduler section."""
    text = section(reference(), "## Running from a scheduler", "docs/reference.md")
    rows = re.findall(r"^\| (%s) \| ([\d, ]*|-) \|" % "|".join(sorted(CLASSES)), text, re.M)
    assert rows, "docs/reference.md: no class table under 'Running from a scheduler'"
    return {c: numbers(s) for c, s in rows}


def systemd_prevented():
    """Return the statuses of the service's RestartPreventExitStatus= and its Restart=."""
    values = {}
    for line in (TREE / "examples/systemd/velkftp-nightly.service").read_text().splitlines():
        key, sep, value = line.partition("=")
        if sep and not line.startswith(("#", ";")):
            values.setdefault(key.strip(), []).append(value.strip())
    return values.get("Restart"), sorted(int(v) for vs in values.get("RestartPreventExitStatus", [])
                                         for v in vs.split())


def cronjob():
    return yaml.safe_load((TREE / "examples/kubernetes/cronjob.yaml").read_text())


def pod_failure_codes():
    """Return {action: sorted exit codes} of the CronJob's podFailurePolicy rules, each rule
    checked to name the one container."""
    job = cronjob()["spec"]["jobTemplate"]["spec"]
    container = job["template"]["spec"]["containers"][0]["name"]
    codes = {}
    for rule in job["podFailurePolicy"]["rules"]:
        on = rule.get("onExitCodes")
        if on is None:
            continue
        assert on["operator"] == "In" and on["containerName"] == container, rule
        assert on["values"] == sorted(set(on["values"])), "values must be sorted, once each"
        codes.setdefault(rule["action"], []).extend(on["values"])
    return {a: sorted(v) for a, v in codes.items()}


# --- shell `case $status in` statements --------------------------------------------------------

ARM = re.compile(r"\s*((?:\d+|\*)(?:\s*\|\s*\d+)*)\s*\)")


def strip_comments(script):
    return re.sub(r"(^|\s)#.*", r"\1", script)


def status_cases(script):
    """Return, for each `case $status in` of a shell script, [(patterns, body)] of its arms,
    nested case statements left inside the bodies."""
    script = strip_comments(script)
    cases = []
    for start in re.finditer(r"\bcase \$status in\b", script):
        pos, arms = start.end(), []
        while True:
            if re.match(r"\s*esac\b", script[pos:]):
                break
            arm = ARM.match(script, pos)
            assert arm, "unreadable case arm: %r" % script[pos:pos + 60]
            depth, end = 0, arm.end()
            for token in re.finditer(r"\bcase\b|\besac\b|;;", script[end:]):
                if token.group() == "case":
                    depth += 1
                elif token.group() == "esac":
                    depth -= 1
                elif depth == 0:
                    body = script[end:end + token.start()]
                    pos = end + token.end()
                    break
            arms.append(([p.strip() for p in arm.group(1).split("|")], body))
        cases.append(arms)
    return cases


def verdicts(arms):
    """Return {status: class} that one `case $status in` gives every status of the table:
    the class of the arm that matches it, read from how that arm ends (exit 0 or return:
    success, exit 75: retry, exit 1: person, both: depends)."""
    def judged(body):
        ends = set(re.findall(r"\b(exit \d+|return)\b", body))
        classes = {"exit 0": "success", "return": "success", "exit 75": "retry",
                   "exit 1": "person"}
        assert ends and ends <= set(classes), "arm ends in %s" % ends
        found = {classes[e] for e in ends}
        return "depends" if found == {"retry", "person"} else found.pop()

    given = {}
    for patterns, body in arms:
        for status in STATUSES:
            if status not in given and (str(status) in patterns or "*" in patterns):
                given[status] = judged(body)
    return given


def shell_cases():
    """Return (place, arms) for every `case $status in` of the example scripts and of the shell
    blocks of the README and the reference."""
    places = []
    for script in sorted((TREE / "examples").glob("*.sh")):
        found = status_cases(script.read_text())
        assert found, "%s has no 'case $status in'" % script.name
        places += [(script.name, arms) for arms in found]
    for name, text in (("README.md", readme()), ("docs/reference.md", reference())):
        blocks = re.findall(r"^```sh\n(.*?)^```", text, re.M | re.S)
        found = [arms for block in blocks for arms in status_cases(block)]
        places += [(name, arms) for arms in found]
    assert any(p == "README.md" for p, _ in places), \
        "README.md has no shell block with 'case $status in'"
    return places


# Which verdict of a script each class allows: "depends" may go either way, as the transcript
# tells; a status never returned may land anywhere but on success.
ALLOWED = {"success": {"success"}, "retry": {"retry"}, "person": {"person"},
           "depends": {"retry", "person", "depends"}, "unused": {"retry", "person", "depends"}}


# --- the cases: (place, what it says, what the table says) -----------------------------------

CHECKS = [
    ("usage text lists every status", usage_statuses, lambda: STATUSES),
    ("src/status.h names every status", status_h, lambda: [(s, n) for s, n, _ in ROWS]),
    ("src/report.cpp names and classes", report_tables, lambda: [(n, c) for _, n, c in ROWS]),
    ("README table lists every status", lambda: [s for s, _ in readme_rows()], lambda: STATUSES),
    ("README table: never returned", lambda: [s for s, m in readme_rows()
                                              if m.startswith("Never returned")],
     lambda: of_class("unused")),
    ("README retry rule", readme_retry_rule, lambda: (of_class("retry"), of_class("depends"))),
    ("reference scheduler table", reference_scheduler_classes,
     lambda: {c: of_class(c) for c in CLASSES}),
    ("man EXIT STATUS lists every status", lambda: [s for s, _ in man_entries()],
     lambda: STATUSES),
    ("man EXIT STATUS: not returned", lambda: [s for s, line in man_entries()
                                               if line.startswith("Not returned")],
     lambda: of_class("unused")),
    ("man retry rule", man_retry_rule, lambda: (of_class("retry"), of_class("depends"))),
    ("systemd RestartPreventExitStatus=", systemd_prevented,
     lambda: (["on-failure"], of_class("person"))),
    ("kubernetes podFailurePolicy", pod_failure_codes,
     lambda: {"FailJob": of_class("person"), "Count": of_class(*RETRIED)}),
]


@pytest.mark.parametrize("place,said,table", CHECKS, ids=[c[0] for c in CHECKS])
def test_place_agrees_with_table(place, said, table):
    assert said() == table(), place


SHELL_CASES = shell_cases()


@pytest.mark.parametrize("place,arms", SHELL_CASES, ids=[p for p, _ in SHELL_CASES])
def test_shell_case_follows_table(place, arms):
    given = verdicts(arms)
    wrong = {s: (given.get(s), c) for s, _, c in ROWS if given.get(s) not in ALLOWED[c]}
    assert not wrong, "%s: status: (its verdict, the table's class): %s" % (place, wrong)


def test_cronjob_can_use_its_policy():
    # What Kubernetes demands of a Job with a podFailurePolicy, and what the scheduler section
    # promises: one run at a time, a bounded number of retries.
    cron = cronjob()["spec"]
    job = cron["jobTemplate"]["spec"]
    pod = job["template"]["spec"]
    assert cron["concurrencyPolicy"] == "Forbid"
    assert isinstance(job["backoffLimit"], int) and job["backoffLimit"] > 0
    assert pod["restartPolicy"] == "Never"
    assert pod["securityContext"]["runAsNonRoot"] is True
    container = pod["containers"][0]
    assert container["securityContext"]["readOnlyRootFilesystem"] is True
    secrets = {v["name"] for v in pod["volumes"] if "secret" in v}
    mounts = [m for m in container["volumeMounts"] if m["name"] in secrets]
    assert mounts and all(m.get("readOnly") is True for m in mounts), mounts
