# SPDX-License-Identifier: MIT
"""The benchmarks' figures live in generated sections (bench/results_page.py): a script
rewrites its own section and leaves every other byte of the page, and every section a
script writes is on its page, so that a long benchmark run does not end in an error."""
import sys

import pytest

from support import REPO

sys.path.insert(0, str(REPO / "bench"))
import results_page  # noqa: E402

PAGE = """# Results

intro
<!-- begin one -->
old figures
<!-- end one -->
between
<!-- begin two -->
<!-- end two -->
tail
"""


@pytest.mark.parametrize("name, text, expected", [
    ("one", "new\nfigures", PAGE.replace("old figures", "new\nfigures")),
    ("two", "| a |\n|---|", PAGE.replace("<!-- begin two -->\n", "<!-- begin two -->\n| a |\n|---|\n")),
    ("one", "", PAGE.replace("old figures\n", "")),
])
def test_a_section_is_replaced_and_nothing_else(tmp_path, name, text, expected):
    page = tmp_path / "page.md"
    page.write_text(PAGE, encoding="utf-8")
    results_page.replace_section(page, name, text)
    assert page.read_text(encoding="utf-8") == expected
    results_page.replace_section(page, name, text)  # a second run gives the same page
    assert page.read_text(encoding="utf-8") == expected


@pytest.mark.parametrize("broken", [
    PAGE.replace("<!-- end one -->", ""),
    PAGE.replace("<!-- begin one -->", ""),
    PAGE.replace("one", "once"),
])
def test_a_missing_section_is_an_error_and_the_page_stays(tmp_path, broken):
    page = tmp_path / "page.md"
    page.write_text(broken, encoding="utf-8")
    with pytest.raises(SystemExit, match="no section 'one'"):
        results_page.replace_section(page, "one", "figures")
    assert page.read_text(encoding="utf-8") == broken


@pytest.mark.parametrize("page, name", [(page, name) for page, names in results_page.SECTIONS.items()
                                        for name in names])
def test_every_section_the_scripts_write_is_on_its_page(page, name):
    results_page.require_sections(page, [name])
