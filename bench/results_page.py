# SPDX-License-Identifier: MIT
"""The generated figures: sections of docs/benchmark-results.md (and the README's summary)
that each benchmark script rewrites with its last run.

A section is the text between the lines `<!-- begin NAME -->` and `<!-- end NAME -->`; the
rest of a page is left as it stands, so every script owns its sections and nothing else.

  results_page.py NAME [PAGE]   replaces section NAME of PAGE (default the results page)
                                with standard input.
Standard library only.
"""
import os
import re
import sys
from datetime import date
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent
RESULTS = SOURCE / "docs" / "benchmark-results.md"
README = SOURCE / "README.md"
# The sections the scripts write, by page: bench/levels.py (levels, speed), bench/run.sh
# (calls-5x5, threads), bench/bench_python.py (python, speed-python),
# bench/count_instructions.sh (instructions, instructions-portable), bench/run_portable.sh
# (portable).
SECTIONS = {RESULTS: ("levels", "calls-5x5", "threads", "python", "instructions", "instructions-portable", "portable"),
            README: ("speed", "speed-python")}


def processor():
    """The processor's name as the kernel gives it, or "" where it does not."""
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return ""


def measured_here():
    """When and where a run is measured: today, this processor, the CPUs this process may use."""
    where = processor()
    where = f" on {where}" if where else ""
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return f"Measured {date.today().isoformat()}{where}, {cpus} CPUs usable."


def dated(text, measured=None):
    """The section's text under the line `measured` (default: measured_here())."""
    return f"{measured or measured_here()}\n\n{text.strip()}\n"


def markers(name):
    return f"<!-- begin {name} -->", f"<!-- end {name} -->"


def section_pattern(name):
    begin, end = markers(name)
    return re.compile(re.escape(begin) + r"\n.*?" + re.escape(end), re.S)


def require_sections(page, names):
    """Fails unless `page` has every section of `names`: checked before a long run, not after."""
    content = Path(page).read_text(encoding="utf-8")
    missing = [n for n in names if not section_pattern(n).search(content)]
    if missing:
        raise SystemExit(f"{page}: no section " + ", ".join(f"{n!r} ({' ... '.join(markers(n))})" for n in missing))


def replace_section(page, name, text):
    """Puts `text` between the markers of section `name` of `page`. A page without the
    markers is an error: a section appears where a writer of the page has placed it."""
    require_sections(page, [name])
    page = Path(page)
    begin, end = markers(name)
    body = text.strip() + "\n" if text.strip() else ""
    content = section_pattern(name).sub(lambda _: f"{begin}\n{body}{end}", page.read_text(encoding="utf-8"), count=1)
    page.write_text(content, encoding="utf-8")


def main(argv):
    if len(argv) not in (2, 3):
        raise SystemExit(__doc__)
    page = Path(argv[2]) if len(argv) == 3 else RESULTS
    replace_section(page, argv[1], dated(sys.stdin.read()))


if __name__ == "__main__":
    main(sys.argv)
