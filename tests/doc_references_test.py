"""The user's and the developers' pages name only what exists.

README.md and doc/DEVELOPING.md name files, folders, presets, build targets
and scripts in their code (backticks and fenced blocks) and link to other
pages. This checks every such name against the source tree, so that the pages
cannot drift from the code:
- a path whose first part is an entry of the source tree (`scripts/run.sh`,
  `tests/e2e/`) exists; `<preset>` and `*` stand for any name;
- a path under `build/` names a configure preset (or a folder that a script
  makes there, such as `build/qemu`);
- a script started as a command is executable;
- `--preset NAME` names a preset of the kind its command takes (`cmake`,
  `cmake --build`, `ctest`, `cpack`, `cmake --workflow`);
- `--target NAME...` names targets that the build defines: those of this
  configured build, and those that the CMake sources define by name (the
  Windows builds' own);
- a relative link leads to a file, and its `#anchor` to one of its headings.

Usage: doc_references_test.py SOURCE_DIR TARGET_LIST_FILE [-- unittest options]
"""

import glob
import json
import os
import re
import shlex
import sys
import unittest
from pathlib import Path
from typing import Dict, Iterator, List, Set, Tuple

SOURCE = Path()
TARGET_LIST = Path()
PAGES = ("README.md", "doc/DEVELOPING.md")

# The command a `--preset` belongs to decides which kind of preset it names.
PRESET_KINDS = [
    (("cmake", "--workflow"), "workflowPresets"),
    (("cmake", "--build"), "buildPresets"),
    (("ctest",), "testPresets"),
    (("cpack",), "packagePresets"),
    (("cmake",), "configurePresets"),
]


def code_of(page: str) -> Iterator[Tuple[int, str]]:
    """(line number, text) of every fenced block's line and of every inline
    code span, which may run on over a line end."""
    prose = []
    fenced = False
    for number, line in enumerate(page.splitlines(), start=1):
        if line.lstrip().startswith("```"):
            fenced = not fenced
            prose.append("")
        elif fenced:
            prose.append("")
            yield number, line
        else:
            prose.append(line)
    text = "\n".join(prose)
    for span in re.finditer(r"`([^`]+)`", text):
        yield text.count("\n", 0, span.start()) + 1, span[1].replace("\n", " ")


def commands_of(code: str) -> Iterator[List[str]]:
    """The words of each simple command in a line of code."""
    for command in re.split(r"&&|\|\||;|\|", code):
        try:
            words = shlex.split(command, posix=True)
        except ValueError:
            words = command.split()
        # Leading variable assignments (LD_LIBRARY_PATH=... program).
        while words and re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*=\S*", words[0]):
            words.pop(0)
        if words:
            yield words


def candidate_paths(code: str) -> Iterator[str]:
    for word in re.split(r"[\s=,;()\[\]\"']+", code):
        word = word.rstrip(".:")
        for prefix in ("$PWD/", "./"):
            if word.startswith(prefix):
                word = word[len(prefix):]
        if "/" in word and not word.startswith(("/", "$", "-", "http")):
            yield word


def heading_anchors(page: str) -> Set[str]:
    """The anchors a Markdown renderer gives the page's headings."""
    anchors = set()
    for line in page.splitlines():
        match = re.match(r"#+\s+(.*)", line)
        if match:
            text = re.sub(r"[^\w\- ]", "", match[1].strip().lower())
            anchors.add(text.replace(" ", "-"))
    return anchors


def defined_targets() -> Set[str]:
    names = set(TARGET_LIST.read_text().split())
    for cmake_file in list(SOURCE.rglob("CMakeLists.txt")) + list(SOURCE.glob("cmake/*.cmake")):
        if "build" in cmake_file.relative_to(SOURCE).parts[:1]:
            continue
        text = cmake_file.read_text()
        names |= set(re.findall(r"\badd_(?:library|executable|custom_target)\(\s*([A-Za-z0-9_]+)", text))
    return names


class PageReferences(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.entries = {p.name for p in SOURCE.iterdir() if p.name not in ("build", ".git")}
        presets = json.loads((SOURCE / "CMakePresets.json").read_text())
        cls.presets: Dict[str, Set[str]] = {
            kind: {preset["name"] for preset in presets.get(kind, []) if not preset.get("hidden")}
            for _, kind in PRESET_KINDS
        }
        scripts = "\n".join(p.read_text(errors="replace") for p in (SOURCE / "scripts").iterdir())
        cls.build_folders = cls.presets["configurePresets"] | set(re.findall(r"\bbuild/([\w.-]+)", scripts))
        cls.targets = defined_targets()

    def faults_in(self, name: str) -> List[str]:
        page = (SOURCE / name).read_text()
        faults = []
        for number, code in code_of(page):
            where = f"{name}:{number}"
            for path in candidate_paths(code):
                faults += [f"{where}: {fault}" for fault in self.path_faults(path)]
            for words in commands_of(code):
                faults += [f"{where}: {fault}" for fault in self.command_faults(words)]
        for number, line in enumerate(page.splitlines(), start=1):
            for link in re.findall(r"\]\(([^)\s]+)\)", line):
                faults += [f"{name}:{number}: {fault}" for fault in self.link_faults(name, link)]
        return faults

    def path_faults(self, path: str) -> List[str]:
        parts = path.split("/")
        if parts[0] == "build" and len(parts) > 1 and parts[1]:
            if parts[1] != "<preset>" and parts[1] not in self.build_folders:
                return [f"'{path}': build/{parts[1]} is no preset's build folder"]
            return []
        if parts[0] not in self.entries:
            return []
        pattern = re.sub(r"<[^>/]*>", "*", path.rstrip("/"))
        if not glob.glob(str(SOURCE / pattern)):
            return [f"'{path}' does not exist in the source tree"]
        return []

    def command_faults(self, words: List[str]) -> List[str]:
        faults = []
        if words[0].startswith("scripts/") and not os.access(SOURCE / words[0], os.X_OK):
            faults.append(f"'{words[0]}' is not an executable script")
        for position, word in enumerate(words):
            if word == "--preset" and position + 1 < len(words):
                kind = next((kind for command, kind in PRESET_KINDS
                             if words[0] == command[0] and all(w in words for w in command[1:])), None)
                if kind is not None and words[position + 1] not in self.presets[kind]:
                    faults.append(f"'{' '.join(words)}': no {kind} entry '{words[position + 1]}'")
            if word == "--target":
                for target in words[position + 1:]:
                    if target.startswith("-"):
                        break
                    if target not in self.targets:
                        faults.append(f"'{' '.join(words)}': no target '{target}'")
        return faults

    def link_faults(self, name: str, link: str) -> List[str]:
        if re.match(r"[a-z]+:", link):
            return []
        path, _, anchor = link.partition("#")
        target = (SOURCE / name).parent / path if path else SOURCE / name
        if not target.exists():
            return [f"link '{link}': {path} does not exist"]
        if anchor and anchor not in heading_anchors(target.read_text()):
            return [f"link '{link}': {path or name} has no heading for #{anchor}"]
        return []

    def test_every_name_in_the_pages_exists(self):
        for name in PAGES:
            with self.subTest(page=name):
                self.assertEqual(self.faults_in(name), [])


def main() -> None:
    global SOURCE, TARGET_LIST
    arguments = sys.argv[1:]
    options = arguments[arguments.index("--") + 1:] if "--" in arguments else []
    arguments = arguments[: arguments.index("--")] if "--" in arguments else arguments
    if len(arguments) != 2:
        sys.exit("usage: doc_references_test.py SOURCE_DIR TARGET_LIST_FILE [-- unittest options]")
    SOURCE = Path(arguments[0]).resolve()
    TARGET_LIST = Path(arguments[1])
    program = unittest.main(argv=[sys.argv[0]] + options, exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
