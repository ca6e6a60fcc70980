"""Checks po/: every catalogue compiles with msgfmt --check, translates every text that the
sources and the data files mark (against a template made afresh from them), has no fuzzy entry,
and keeps each pattern's {placeholders}; the checked-in template and POTFILES are current."""

import pathlib
import re
import subprocess
import sys

source = pathlib.Path(sys.argv[1])
work = pathlib.Path(sys.argv[2])
work.mkdir(parents=True, exist_ok=True)
po = source / "po"
problems = []

listed = [line for line in (po / "POTFILES").read_text().splitlines()
          if line and not line.startswith("#")]
marking = re.compile(r"\b(?:tr|trn|marked)\(\"")
for path in sorted((source / "src").rglob("*.cpp")):
    relative = str(path.relative_to(source))
    if marking.search(path.read_text()) and relative not in listed:
        problems.append(f"po/POTFILES does not list {relative}, which marks texts")

fresh = work / "fresh.pot"
subprocess.run(["xgettext", "--from-code=UTF-8", "--language=C++", "--keyword=tr",
                "--keyword=trn:1,2", "--keyword=marked", "--package-name=tallyglass",
                "-o", str(fresh)] + listed, cwd=source, check=True, capture_output=True)
subprocess.run(["xgettext", "--join-existing", "--from-code=UTF-8", "-o", str(fresh),
                "data/tallyglass.desktop.in", "data/tallyglass.metainfo.xml.in"],
               cwd=source, check=True, capture_output=True)


def entries(path):
    """(msgid, msgid_plural or None, [msgstr...], fuzzy) of each entry but the header."""
    result = []
    for block in path.read_text().split("\n\n"):
        fields = {}
        key = None
        fuzzy = False
        for line in block.splitlines():
            if line.startswith("#,") and "fuzzy" in line:
                fuzzy = True
            if line.startswith("#") or not line.strip():
                continue
            m = re.match(r'^(msgid_plural|msgid|msgstr(?:\[\d+\])?|msgctxt) "(.*)"$', line)
            if m:
                key = m.group(1)
                fields[key] = m.group(2)
            elif line.startswith('"') and key:
                fields[key] += line[1:-1]
        if "msgid" not in fields or fields["msgid"] == "":
            continue
        strings = [v for k, v in sorted(fields.items()) if k.startswith("msgstr")]
        result.append((fields["msgid"], fields.get("msgid_plural"), strings, fuzzy))
    return result


fresh_ids = {e[0] for e in entries(fresh)}
kept_ids = {e[0] for e in entries(po / "tallyglass.pot")}
if fresh_ids != kept_ids:
    problems.append("po/tallyglass.pot is not current (cmake --build <dir> -t tallyglass_pot): "
                    f"missing {sorted(fresh_ids - kept_ids)}, stale {sorted(kept_ids - fresh_ids)}")

placeholder = re.compile(r"\{(\w+)\}")
for language in (po / "LINGUAS").read_text().split():
    catalogue = po / f"{language}.po"
    checked = subprocess.run(["msgfmt", "--check", "-o", "/dev/null", str(catalogue)],
                             capture_output=True, text=True)
    if checked.returncode != 0:
        problems.append(f"{language}: msgfmt --check: {checked.stderr.strip()}")
    compared = subprocess.run(["msgcmp", str(catalogue), str(fresh)], capture_output=True,
                              text=True)
    if compared.returncode != 0:
        problems.append(f"{language}: not every text is translated: {compared.stderr.strip()}")
    for msgid, plural, strings, fuzzy in entries(catalogue):
        if fuzzy:
            problems.append(f"{language}: fuzzy: {msgid!r}")
        wanted = set(placeholder.findall(msgid)) | set(placeholder.findall(plural or ""))
        for text in strings:
            found = set(placeholder.findall(text))
            # A form for one alone may say "your reset" without the count.
            allowed = wanted - {"count"} if plural else wanted
            if not text or not (allowed <= found <= wanted):
                problems.append(f"{language}: {msgid!r} -> {text!r}: placeholders {sorted(found)}, "
                                f"the English has {sorted(wanted)}")

for problem in problems:
    print(problem)
print("the catalogues are complete" if not problems else f"{len(problems)} problems")
sys.exit(1 if problems else 0)
