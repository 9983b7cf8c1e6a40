#!/bin/bash
# solvarin-cli's documents say what its table says: the man page's ACTIONS
# name the actions of --help (made from the action table) in its order, and
# the exit statuses read the same in --help, the man page (its first
# sentence) and the README's table.
set -euo pipefail
build=${1:?usage: cli_documents_test.sh BUILD_DIR SOURCE_DIR}
source_dir=${2:?usage: cli_documents_test.sh BUILD_DIR SOURCE_DIR}
python3 - "$build/tools/solvarin-cli/solvarin-cli" "$source_dir/packaging/man/solvarin-cli.1.in" \
  "$source_dir/README.md" <<'EOF'
import re
import subprocess
import sys

usage = subprocess.run([sys.argv[1], "--help"], capture_output=True, text=True, timeout=10, check=True).stdout.splitlines()
man = open(sys.argv[2]).read().splitlines()
readme = open(sys.argv[3]).read().splitlines()
failed = False


def fail(what, got, want):
    global failed
    failed = True
    print(f"FAIL: {what}:\n  got  {got}\n  want {want}")


def section(lines, start):
    """The lines after the one equal to start, up to the next that is not indented."""
    at = lines.index(start) + 1
    end = at
    while end < len(lines) and lines[end].startswith(" "):
        end += 1
    return lines[at:end]


def man_section(name):
    at = man.index(".SH " + name) + 1
    end = next(i for i in range(at, len(man)) if man[i].startswith(".SH "))
    return man[at:end]


def roff_text(line):
    """A line of the page as text: font macros and escapes taken out."""
    line = re.sub(r"^\.(B|BR|BI|I|IR|RB)\s+", "", line)
    return line.replace("\\-", "-").replace('"', "")


# The actions: --help's first words against the heading after each .TP.
help_actions = [l.split()[0] for l in section(usage, "Actions:") if re.match(r"  [a-z]", l)]
lines = man_section("ACTIONS")
man_actions = [roff_text(lines[i + 1]).split()[0] for i, l in enumerate(lines) if l == ".TP"]
if help_actions != man_actions:
    fail("the man page's actions", man_actions, help_actions)

# The exit statuses.
def help_statuses():
    out, code = {}, None
    for l in section(usage, "Exit status:"):
        m = re.match(r"  (\d)  (.*)", l)
        if m:
            code = m.group(1)
            out[code] = m.group(2)
        else:
            out[code] += " " + l.strip()
    return out


def man_statuses():
    out, lines = {}, man_section("EXIT STATUS")
    for i, l in enumerate(lines):
        if l == ".TP" and lines[i + 1].startswith(".B "):
            code, text = lines[i + 1][3:], []
            for t in lines[i + 2:]:
                if t.startswith("."):
                    break
                text.append(roff_text(t))
            first = " ".join(text).split(". ")[0].rstrip(".")
            out[code] = first[0].lower() + first[1:]
    return out


def readme_statuses():
    at = readme.index("Its exit status:")
    return {m.group(1): m.group(2) for l in readme[at:at + 12] if (m := re.match(r"\| (\d) \| (.*) \|$", l))}


want = help_statuses()
if sorted(want) != [str(c) for c in range(7)]:
    fail("--help's exit statuses", sorted(want), "0 to 6")
for name, got in (("the man page", man_statuses()), ("the README", readme_statuses())):
    for code in sorted(set(want) | set(got)):
        if got.get(code) != want.get(code):
            fail(f"exit status {code} in {name}", got.get(code), want.get(code))
sys.exit(1 if failed else 0)
EOF
echo PASS
