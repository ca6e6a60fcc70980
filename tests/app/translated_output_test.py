"""The headless program in each translation, run as a user would: the text output reads in the
language with no English sentence part left, the JSON keeps its machine fields as in English,
and a language without a catalogue reads English whole."""

import json
import os
import subprocess
import sys

program, fixture, localedir = sys.argv[1:4]

# The words of the English sentences that the fixture's output has; the day and clock parts
# come from the locale's own data.
ENGLISH_WORDS = ["left", "remaining", "resets", "Pace", "banked", "available", "Notifications",
                 "limit:", "Plan:"]
# Each language's marker line, and the English words that are its own words too.
LANGUAGES = {
    "de_DE.UTF-8": ("diese Woche übrig", []),
    "fr_FR.UTF-8": ("restant cette semaine", ["Notifications"]),
    "es_ES.UTF-8": ("restante esta semana", ["Plan:"]),
    "pt_BR.UTF-8": ("restante na semana", []),
}
MACHINE_FIELDS = ["schemaVersion", "state", "weekly", "windowMinutes", "limitId", "planType",
                  "limited", "stale", "notificationState", "version", "buildNumber"]


def run(language, *arguments):
    environment = {k: v for k, v in os.environ.items()
                   if not k.startswith("LC_") and k not in ("LANG", "LANGUAGE")}
    environment.update(LANG=language, TALLYGLASS_LOCALEDIR=localedir, TZ="UTC")
    done = subprocess.run([program, "--once", "--fixture", fixture, *arguments],
                          env=environment, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise SystemExit(f"{language} {arguments}: exit {done.returncode}: {done.stderr}")
    return done.stdout


def installed(language):
    listed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    return language.replace("UTF-8", "utf8").lower() in (name.lower() for name in listed)


failures = []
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

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
