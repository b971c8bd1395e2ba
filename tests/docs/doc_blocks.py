#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The code of README.md and docs/*.md, built and run as a reader pastes it.

The fenced blocks of the pages are what is checked; the word after the opening fence says
what a block is:
  c, cpp  a program with main is compiled, linked against the installed library and run;
          a block without main is compiled as a translation unit (declarations, a function);
  cmake   a consumer's CMakeLists.txt, configured, built and run beside the README's program;
  sh      commands. The README's are run in order, as they stand, in a scratch copy of the
          source tree with a scratch HOME, except the ones that install system packages
          (apt-get) or run the checks this test is part of (scripts/check*); the Python
          ones (.venv) are run by tests/python/test_doc_blocks.py. The other pages' commands
          are the developers' (presets, benchmarks), which scripts/check.sh runs itself;
  python  run by tests/python/test_doc_blocks.py, with the package installed;
  text    output, not run.
A block is saved under the file name in backticks that ends the line before it (`app.c`:),
which is how the README's commands find the programs they compile.

  doc_blocks.py compile SOURCE WORK CC CXX LIBDIR
      every C and C++ block of the pages, with warnings as errors and the flags pkg-config
      gives for the copy installed in LIBDIR's prefix;
  doc_blocks.py commands SOURCE WORK
      the README's commands, then its CMake consumers against what those commands installed.
Standard library only.
"""
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

LANGUAGES = {"c", "cpp", "cmake", "sh", "python", "text"}
WARNINGS = ["-Wall", "-Wextra", "-Wpedantic", "-Werror"]
STANDARD = {"c": "-std=c11", "cpp": "-std=c++17"}
SUFFIX = {"c": ".c", "cpp": ".cpp", "python": ".py", "cmake": ".cmake", "sh": ".sh"}
FENCE = re.compile(r"^```(.*)$")
FILE_NAME = re.compile(r"`([\w.+-]+\.\w+)`:\s*$")
MAIN = re.compile(r"\bint\s+main\s*\(")


@dataclass
class Block:
    page: Path
    line: int  # of the opening fence, 1-based
    language: str
    text: str
    name: str  # the file name the page gives it, or ""

    def where(self):
        return f"{self.page.name}:{self.line}"


def pages(source):
    """README.md, then the pages of docs/."""
    source = Path(source)
    return [source / "README.md", *sorted((source / "docs").glob("*.md"))]


def blocks(page):
    """The fenced blocks of a page. A fence without a known language is an error: a new kind
    of block must be given its check here rather than pass unchecked."""
    lines = Path(page).read_text(encoding="utf-8").splitlines()
    found, previous, i = [], "", 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            if lines[i].strip():
                previous = lines[i]
            i += 1
            continue
        language, start = opening.group(1).strip(), i + 1
        if language not in LANGUAGES:
            raise ValueError(f"{page}:{start}: a fenced block needs one of the languages {sorted(LANGUAGES)}, "
                             f"got {language!r}")
        body, i = [], i + 1
        while i < len(lines) and not lines[i].startswith("```"):
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise ValueError(f"{page}:{start}: the block is not closed")
        name = FILE_NAME.search(previous)
        found.append(Block(Path(page), start, language, "\n".join(body) + "\n", name.group(1) if name else ""))
        previous, i = "", i + 1
    return found


def copy_source(source, target):
    """The source tree as a clone has it: without build trees, virtual environments or caches."""
    ignored = shutil.ignore_patterns(".git", "build", "build-*", ".venv", "__pycache__", "*.egg-info")
    shutil.copytree(source, target, ignore=ignored, symlinks=True)
    return Path(target)


def save_named(page_blocks, directory):
    """Writes each block that the page names (`app.c`:) into directory; returns the paths."""
    saved = []
    for block in page_blocks:
        if block.name and block.language in ("c", "cpp", "python"):
            path = Path(directory) / block.name
            path.write_text(block.text, encoding="utf-8")
            saved.append(path)
    return saved


def shell_script(command_blocks):
    """One POSIX sh script of the blocks' commands, in order, stopping at the first that fails.
    Each command line is checked on its own: set -e would let a failure in the middle of an
    `a && b` list pass."""
    script = []
    for block in command_blocks:
        text = block.text.replace("\\\n", " ")
        for line in text.splitlines():
            if line.strip() and not line.lstrip().startswith("#"):
                script.append(f"printf '%s\\n' {quote('+ ' + line)}")
                script.append(f"{{ {line}\n}} || {{ status=$?; echo {quote(block.where() + ': failed: ' + line)} >&2; "
                              "exit $status; }")
    return "\n".join(script) + "\n"


def quote(text):
    return "'" + text.replace("'", "'\\''") + "'"


def command_kind(block):
    """Who runs a README command block: this script, the Python check, or nobody."""
    if "apt-get" in block.text:
        return "not run: it installs system packages"
    if "scripts/check" in block.text:
        return "not run: it runs the checks this test is part of"
    if ".venv" in block.text:
        return "python"
    return "here"


class Failures:
    def __init__(self):
        self.messages = []

    def run(self, what, command, shown=None, **kwargs):
        """Runs command; records what failed, with its output. Returns True when it passed."""
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
        if result.returncode != 0:
            shown = shown or " ".join(map(str, command))
            self.messages.append(f"{what}: exit status {result.returncode}\n$ {shown}\n{result.stdout}")
            return False
        tail = result.stdout.strip().splitlines()[-5:]
        print(f"{what}: passed" + "".join("\n  " + line for line in tail))
        return True

    def report(self):
        for message in self.messages:
            print("FAILED " + message, file=sys.stderr)
        return 1 if self.messages else 0


def pkg_config(libdir, *arguments):
    env = dict(os.environ, PKG_CONFIG_PATH=str(Path(libdir) / "pkgconfig"))
    result = subprocess.run(["pkg-config", *arguments, "csvd"], env=env, stdout=subprocess.PIPE, text=True,
                            check=True)
    return result.stdout.split()


def compile_blocks(source, work, cc, cxx, libdir):
    """Every C and C++ block: compiled warning-free; linked and run when it is a program."""
    work = Path(work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    code = [b for page in pages(source) for b in blocks(page) if b.language in ("c", "cpp")]
    cflags, libs = pkg_config(libdir, "--cflags"), pkg_config(libdir, "--libs")
    run_env = dict(os.environ, LD_LIBRARY_PATH=str(libdir))
    failures = Failures()
    for block in code:
        what = f"{block.where()} {block.language}"
        stem = work / f"{block.page.stem}_{block.line}"
        path = stem.with_suffix(SUFFIX[block.language])
        path.write_text(block.text, encoding="utf-8")
        compiler = [cc if block.language == "c" else cxx, STANDARD[block.language], *WARNINGS, *cflags]
        if MAIN.search(block.text):
            program = stem.with_suffix(".out")
            if failures.run(f"{what}: build", [*compiler, str(path), "-o", str(program), *libs]):
                failures.run(f"{what}: run", [str(program)], env=run_env, cwd=work)
        else:
            failures.run(f"{what}: compile", [*compiler, "-c", str(path), "-o", str(stem.with_suffix(".o"))])
    readme = [b.language for b in code if b.page.name == "README.md"]
    if "c" not in readme or "cpp" not in readme:
        failures.messages.append("README.md: the quick start has no C or no C++ program")
    print(f"{readme.count('c')} C and {readme.count('cpp')} C++ blocks in README.md, {len(code)} in all")
    return failures.report()


def run_commands(source, work):
    """The README's commands as pasted, in a copy of the tree, then its CMake consumers."""
    work = Path(work)
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    tree, home = copy_source(source, work / "csvd"), work / "home"
    home.mkdir()
    readme = blocks(pages(source)[0])
    programs = save_named(readme, tree)
    env = dict(os.environ, HOME=str(home))
    env.pop("PKG_CONFIG_PATH", None)
    failures = Failures()

    commands = []
    for block in (b for b in readme if b.language == "sh"):
        kind = command_kind(block)
        if kind == "here":
            commands.append(block)
        else:
            print(f"{block.where()}: {'run by the Python check' if kind == 'python' else kind}")
    if not commands:
        failures.messages.append("README.md: no commands to run")
    elif not failures.run("README.md commands", ["sh", "-c", shell_script(commands)],
                          shown=f"the README's commands, in {tree} with HOME={home}", cwd=tree, env=env):
        return failures.report()

    consumers = [b for b in readme if b.language == "cmake"]
    if not consumers:
        failures.messages.append("README.md: no CMake consumer")
    for block in consumers:
        project = work / f"consumer_{block.line}"
        (project / "third_party").mkdir(parents=True)
        (project / "third_party" / "csvd").symlink_to(tree, target_is_directory=True)
        (project / "CMakeLists.txt").write_text(block.text, encoding="utf-8")
        for program in programs:
            shutil.copy(program, project)
        executable = re.search(r"add_executable\((\w+)", block.text)
        what = f"{block.where()} cmake"
        if (failures.run(f"{what}: configure", ["cmake", "-S", project, "-B", project / "build",
                                                f"-DCMAKE_PREFIX_PATH={home / '.local'}"], env=env)
                and failures.run(f"{what}: build", ["cmake", "--build", project / "build", "-j2"], env=env)
                and executable):
            failures.run(f"{what}: run", [project / "build" / executable.group(1)], env=env)
    return failures.report()


def main(argv):
    try:
        if len(argv) == 7 and argv[1] == "compile":
            return compile_blocks(*argv[2:])
        if len(argv) == 4 and argv[1] == "commands":
            return run_commands(*argv[2:])
    except ValueError as error:  # a page that cannot be read as blocks
        print(f"FAILED {error}", file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
