"""The headless program in each translation, run as a user would: the text output reads in the
language with no English sentence part left, the JSON keeps its machine fields as in English,
and a language without a catalogue reads English whole. The help, the usage errors, the failure
lines and the history table too, with the help's and the table's columns aligned."""

import json
import os
import subprocess
import sys
import tempfile
import unicodedata

program, fixture, localedir = sys.argv[1:4]

# The words of the English sentences that the fixture's output has; the day and clock parts
# come from the locale's own data.
ENGLISH_WORDS = ["left", "remaining", "resets", "Pace", "banked", "available", "Notifications",
                 "limit:", "Plan:"]
# Each language's marker line, and the English words that are its own words too.
LANGUAGES = {
    "de_DE.UTF-8": ("diese Woche übrig", []),
    "fr_FR.UTF-8": ("restant cette semaine", ["Notifications", "[options]"]),
    "es_ES.UTF-8": ("restante esta semana", ["Plan:"]),
    "pt_BR.UTF-8": ("restante na semana", []),
}
MACHINE_FIELDS = ["schemaVersion", "state", "weekly", "windowMinutes", "limitId", "planType",
                  "limited", "stale", "notificationState", "version", "buildNumber"]


work = tempfile.mkdtemp(prefix="tallyglass-translated-")


def execute(language, *arguments):
    environment = {k: v for k, v in os.environ.items()
                   if not k.startswith("LC_") and k not in ("LANG", "LANGUAGE")}
    # No tray and no watcher can be reached, and nothing is written outside the work folder.
    environment.update(LANG=language, TALLYGLASS_LOCALEDIR=localedir, TZ="UTC", HOME=work,
                       XDG_RUNTIME_DIR=work, XDG_STATE_HOME=work,
                       DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/tallyglass-test-bus")
    return subprocess.run([program, *arguments], env=environment, capture_output=True, text=True,
                          timeout=60)


def run(language, *arguments):
    done = execute(language, "--once", "--fixture", fixture, *arguments)
    if done.returncode != 0:
        raise SystemExit(f"{language} {arguments}: exit {done.returncode}: {done.stderr}")
    return done.stdout


def width(text):
    """Terminal columns, as the program counts them."""
    return sum(0 if unicodedata.combining(c) else
               2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)


# Words of our English sentences in the help, the usage errors and the failure lines; names of
# options, variables and values stand in every language.
ENGLISH_PHRASES = ["Usage:", "[options]", "Shows how much", "Modes and output", "Settings (",
                   "Logging (", "read once", "keep monitoring", "show this help", "the Codex",
                   "The status goes", "unknown ", "needs a", "cannot be combined", "takes no",
                   "is for history", "Try '", "history prints", "no such file", "is a directory",
                   "is not executable", "Could not", "fixture file", "No history", "no running",
                   "Day ", "Used", "Change", "No weekly", "blocked", "reset", "Not found",
                   "was not returned"]
HELP_COLUMN = 30
USAGE_ERRORS = [["--bogus"], ["--once", "--format", "yaml"], ["--once", "--format"],
                ["--once", "--watch"], ["--once=1"], ["history", "--since", "5x"],
                ["history", "--format", "waybar"], ["--once", "--since", "2d"],
                ["--once", "--format", "csv"], ["history", "--limit-id"]]


def english_left(text, shared=()):
    return [phrase for phrase in ENGLISH_PHRASES if phrase in text and phrase not in shared]


def check_help(language, failures, shared=()):
    done = execute(language, "--help")
    text = done.stdout
    if done.returncode != 0 or english_left(text, shared):
        failures.append(f"{language} --help: exit {done.returncode}, English "
                        f"{english_left(text, shared)}")
    lines = text.splitlines()
    # The synopsis' lines stand under the first one's program name.
    synopsis = lines[:lines.index("")]
    start = width(synopsis[0].split("tallyglass")[0])
    for line in synopsis[1:]:
        if width(line) - width(line.lstrip()) not in (start, start + len("tallyglass history ")):
            failures.append(f"{language} --help: {line!r} is not under {synopsis[0]!r}")
    # Every option's description, and its values and variable, starts in one column. The
    # options' names are ASCII, so characters before the column are columns.
    options = lines[len(synopsis):]
    for at, line in enumerate(options):
        if line.startswith("  -"):
            beside = line[HELP_COLUMN - 2:HELP_COLUMN] == "  " and line[HELP_COLUMN] != " "
            below = at + 1 < len(options) and options[at + 1].startswith(" " * HELP_COLUMN)
            if not beside and not below:
                failures.append(f"{language} --help: {line!r} is out of the column")
        elif line.startswith(" ") and (not line.startswith(" " * HELP_COLUMN) or
                                       line[HELP_COLUMN] == " "):
            failures.append(f"{language} --help: {line!r} is out of the column")


def check_usage_errors(language, failures, shared=()):
    for arguments in USAGE_ERRORS:
        done = execute(language, *arguments)
        if done.returncode != 2 or english_left(done.stderr, shared) or \
                not done.stderr.startswith("tallyglass: "):
            failures.append(f"{language} {arguments}: exit {done.returncode}, {done.stderr!r}")


def logged_failures(stderr):
    """What the log lines say after their time and process id."""
    return [line.split("] ", 1)[1] for line in stderr.splitlines()
            if not line.startswith("tallyglass: ") and "] " in line]


def check_failures(language, failures, shared=()):
    folder = os.path.join(work, "failures")
    os.makedirs(folder, exist_ok=True)
    malformed = os.path.join(folder, "malformed.json")
    with open(malformed, "w") as file:
        file.write("{not json")
    # Limits, but none of them Codex's own.
    other = os.path.join(folder, "other.json")
    with open(other, "w") as file:
        file.write('{"rateLimitsByLimitId": {"other": {"limitId": "other", "primary": '
                   '{"usedPercent": 10, "windowDurationMins": 10080, "resetsAt": 1900000000}}}}')
    plain = os.path.join(folder, "plain")
    open(plain, "w").close()
    runs = [["--once", "--no-history", "--disable-codex-fallbacks", "--codex-path", path]
            for path in (os.path.join(folder, "missing"), folder, plain)]
    runs += [["--once", "--no-history", "--fixture", path]
             for path in (os.path.join(folder, "missing.json"), folder, malformed, other)]
    runs += [["--refresh"], ["history", "--history", os.path.join(folder, "none.sqlite3")]]
    for arguments in runs:
        done = execute(language, *arguments)
        # The log's words are the English run's, whatever the language.
        if logged_failures(done.stderr) != logged_failures(execute("C.UTF-8", *arguments).stderr):
            failures.append(f"{language} {arguments}: the log is not English: {done.stderr!r}")
        # The log lines on standard error stay English; the status and our own lines follow.
        said = done.stdout + "".join(line for line in done.stderr.splitlines(True)
                                     if line.startswith("tallyglass: "))
        if done.returncode != 1 or not said or english_left(said, shared):
            failures.append(f"{language} {arguments}: exit {done.returncode}, English "
                            f"{english_left(said, shared)} in {said!r}")


def check_history(language, store, failures, shared=()):
    done = execute(language, "history", "--history", store, "--limit-id", "codex")
    lines = done.stdout.splitlines()
    if done.returncode != 0 or len(lines) < 2 or english_left(done.stdout, shared):
        failures.append(f"{language} history: exit {done.returncode}, {done.stdout!r}")
        return
    # The headings' right ends are the figures' right ends; the day heading starts the day.
    heading, row = lines[0], lines[1]
    # Split at plain spaces only: a percentage keeps its no-break space ("38\u00a0%").
    used, change = [word for word in heading.split(" ") if word][1:3]
    figures = [word for word in row.split(" ") if word]
    used_end = width(heading[:heading.index(used) + len(used)])
    change_end = width(heading[:heading.index(change, heading.index(used) + len(used))
                               + len(change)])
    if width(row[:row.index(figures[2]) + len(figures[2])]) != used_end or \
            width(row[:row.index(figures[3], row.index(figures[2]) + len(figures[2]))
                      + len(figures[3])]) != change_end:
        failures.append(f"{language} history: {row!r} is not under {heading!r}")
    empty = execute(language, "history", "--history", store, "--limit-id", "none")
    if empty.returncode != 0 or english_left(empty.stdout, shared):
        failures.append(f"{language} history of no weekly readings: {empty.stdout!r}")


def installed(language):
    listed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    return language.replace("UTF-8", "utf8").lower() in (name.lower() for name in listed)


failures = []
store = os.path.join(work, "history.sqlite3")
if execute("C.UTF-8", "--once", "--fixture", fixture, "--history", store).returncode != 0:
    failures.append("the history store could not be made")
english = run("C.UTF-8")
english_json = json.loads(run("C.UTF-8", "--format", "json"))
if "weekly remaining" not in english:
    failures.append(f"English output lost its texts: {english!r}")
# Italian has no catalogue: its sentences stay English, line for line. (Its day names are
# LC_TIME's to decide: the date formatters' part.)
italian = run("it_IT.UTF-8").splitlines()
for ours, theirs in zip(english.splitlines(), italian):
    kept = [word for word in ENGLISH_WORDS if word in ours.split()]
    if [word for word in kept if word not in theirs.split()]:
        failures.append(f"without a catalogue {theirs!r} is not English as {ours!r} is")

for language, (marker, shared) in LANGUAGES.items():
    if not installed(language):
        failures.append(f"the {language} locale is not generated (scripts/install-deps.sh)")
        continue
    text = run(language)
    if marker not in text:
        failures.append(f"{language}: no {marker!r} in {text!r}")
    for line in text.splitlines():
        for word in ENGLISH_WORDS:
            if word not in shared and word in line.split():
                failures.append(f"{language}: English {word!r} in {line!r}")
    translated = json.loads(run(language, "--format", "json"))
    if translated.keys() != english_json.keys():
        failures.append(f"{language}: the JSON has other fields")
    for field in MACHINE_FIELDS:
        if translated.get(field) != english_json.get(field):
            failures.append(f"{language}: JSON {field} is {translated.get(field)!r}, "
                            f"{english_json.get(field)!r} in English")
    if translated["menuBar"]["band"] != english_json["menuBar"]["band"]:
        failures.append(f"{language}: the menu bar band changed")
    if translated["pace"]["text"] == english_json["pace"]["text"]:
        failures.append(f"{language}: the pace text stayed English")
    check_help(language, failures, shared)
    check_usage_errors(language, failures, shared)
    check_failures(language, failures, shared)
    check_history(language, store, failures, shared)

# The English ones stay as they were written.
english_help = execute("C.UTF-8", "--help").stdout
for phrase in ["Usage: tallyglass [options]", "Modes and output:", "show this help and exit"]:
    if phrase not in english_help:
        failures.append(f"the English help lost {phrase!r}")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
