"""tools/generate_options.py on copies of the option table and of the files
it makes: the check finds a file that differs, a run rewrites it, an option
added to the table reaches every file, and a table that breaks the
generator's rules is refused with a message naming what is wrong."""
from __future__ import annotations

import re
import shutil
import subprocess
import sys
from pathlib import Path
import pytest

ROOT = Path(__file__).resolve().parents[2]
GENERATOR = ROOT / "tools" / "generate_options.py"
TABLE = "src/protocol/options.toml"
GENERATED = ["src/protocol/Options.hpp", "server/engines/OptionTable.hpp", "python/tarv/_option_table.py",
             "src/module/stubs/Bridge.pyi.in", "docs/options.md"]


@pytest.fixture
def tree(tmp_path: Path) -> Path:
    """The table and the generated files, copied into a tree of the test's own."""
    for path in [TABLE] + GENERATED:
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(ROOT / path, tmp_path / path)
    return tmp_path


def generate(tree: Path, *args: str) -> "subprocess.CompletedProcess[str]":
    return subprocess.run([sys.executable, str(GENERATOR), "--root", str(tree), *args], capture_output=True,
                          text=True, timeout=60)


def test_the_tree_s_generated_files_are_what_the_table_gives(tree: Path) -> None:
    checked = generate(tree, "--check")
    assert (checked.returncode, checked.stdout, checked.stderr) == (0, "", "")


@pytest.mark.parametrize("path", GENERATED)
def test_a_file_that_differs_fails_the_check_and_a_run_rewrites_it(tree: Path, path: str) -> None:
    target = tree / path
    wanted = target.read_text()
    target.write_text(wanted.replace("snapshot", "snapshots", 1))
    checked = generate(tree, "--check")
    assert checked.returncode == 1
    assert "differ from %s: %s (run tools/generate_options.py)" % (TABLE, path) in checked.stderr
    assert "--- %s (in the tree)\n+++ %s (from the table)\n" % (path, path) in checked.stdout  # the diff
    assert target.read_text() != wanted, "the check wrote nothing"
    ran = generate(tree)
    assert ran.returncode == 0 and ran.stdout == "wrote %s\n" % path
    assert target.read_text() == wanted


SCRATCH = '''
[[option]]
key = "scratch"
tag = "Scratch"
type = "int"
help = "A scratch option."
[option.fetch]
rule = "milliseconds"
doc = "a scratch time"
[option.render]
rule = "refuse"
doc = "not taken"
[option.script]
rule = "value"
doc = "echoed"
'''


def options_in(tree: Path) -> int:
    return len(re.findall(r"^\[\[option\]\]$", (tree / TABLE).read_text(), re.M))


def test_an_option_added_to_the_table_reaches_every_generated_file(tree: Path) -> None:
    position = options_in(tree)
    with (tree / TABLE).open("a") as table:
        table.write(SCRATCH)
    ran = generate(tree)
    assert ran.returncode == 0, ran.stderr
    assert sorted(ran.stdout.split()) == sorted(["wrote"] * len(GENERATED) + GENERATED)
    client = (tree / "src/protocol/Options.hpp").read_text()
    assert "struct Scratch : Tag<boost::mpl::string<'scra', 'tch'>, int> {};" in client
    assert re.search(r"using Extensions = boost::mpl::vector\d*<Headers, Method, Redirect,[^;]* Scratch>;", client)
    assert re.search(r"using Known = boost::mpl::vector\d*<Snapshot, [^;]*, Scratch>;", client)
    server = (tree / "server/engines/OptionTable.hpp").read_text()
    assert "std::optional<std::int32_t> scratch;" in server
    assert ('{"scratch", false, {{OptionRule::Milliseconds, {}}, {OptionRule::Refuse, {}}, {OptionRule::Value, {}}}}'
            in server)
    assert "visit(kOptionEntries[%d], options.scratch);" % position in server
    python = (tree / "python/tarv/_option_table.py").read_text()
    assert 'OptionSpec("scratch", "int", "", None, (' in python
    assert "    scratch: int\n" in (tree / "src/module/stubs/Bridge.pyi.in").read_text()
    assert "| `scratch` | int | not sent | A scratch option. |" in (tree / "docs/options.md").read_text()
    assert generate(tree, "--check").returncode == 0


def test_past_twenty_options_the_lists_take_the_numbered_vector(tree: Path) -> None:
    added = max(1, 21 - options_in(tree))
    with (tree / TABLE).open("a") as table:
        for n in range(added):
            table.write(SCRATCH.replace("scratch", "scratch%d" % n).replace("Scratch", "Scratch%d" % n))
    assert generate(tree).returncode == 0
    total = options_in(tree)
    client = (tree / "src/protocol/Options.hpp").read_text()
    assert "#include <boost/mpl/vector/vector%d.hpp>" % ((total + 9) // 10 * 10) in client
    assert "using Known = boost::mpl::vector%d<Snapshot, " % total in client
    assert "using List = boost::mpl::vector<Snapshot, " in client, "the nine keep the plain vector"


def edited(tree: Path, old: str, new: str, count: int = 1) -> None:
    table = tree / TABLE
    text = table.read_text()
    assert old in text
    table.write_text(text.replace(old, new, count))


@pytest.mark.parametrize("old, new, message", [
    ('[option.fetch]\nrule = "ignore"\ndoc = "ignored (nothing is rendered)"',
     '[option.fetch]\nrule = "refuse"\ndoc = "ignored (nothing is rendered)"',
     "option snapshot, engine fetch: rule refuse applies only to options that travel when given"),
    ('[option.render]\nrule = "refuse"', '[option.render]\nrule = "ignore"',
     "option redirect, engine render: rule ignore applies only to options every request carries"),
    ('rule = "one-of"\nchoices = ["GET", "POST"]', 'rule = "one-of"',
     "option method, engine render: choices go with the rules one-of and some-of, and those need them"),
    ('rule = "milliseconds"', 'rule = "seconds"', "option keep, engine fetch: rule 'seconds' is not one of"),
    ('rule = "milliseconds"', 'rule = "header-value"', "option keep, engine fetch: rule header-value does not "
                                                       "apply to the type int"),
    ('key = "lumo"', 'key = "keep"', "key given twice: keep"),
    ('key = "coordinate"', 'key = "Coordinate"', "option key 'Coordinate': lower-case letters and digits only"),
    ('default = 2000', 'default = "2000"', "option keep: default must be a 32-bit whole number"),
    ('default = 100', 'default = 2147483648', "option delay: default must be a 32-bit whole number"),
    ('form = "list"', 'form = "lines"', "option disable, engine render: rule some-of does not apply to the form lines"),
    ('engines = ["fetch", "render", "script"]', 'engines = ["fetch", "render", "script", "other"]',
     "option snapshot: no [option.other]: every engine's reading must be written"),
], ids=["refuse-an-option-every-request-carries", "ignore-an-option-sent-when-given", "choices-missing",
        "unknown-rule", "rule-of-another-type", "key-twice", "key-spelling", "default-type", "default-range",
        "rule-of-another-form", "engine-without-readings"])
def test_a_table_that_breaks_a_rule_is_refused(tree: Path, old: str, new: str, message: str) -> None:
    edited(tree, old, new)
    before = {path: (tree / path).read_text() for path in GENERATED}
    ran = generate(tree)
    assert ran.returncode == 2
    assert message in ran.stderr
    assert {path: (tree / path).read_text() for path in GENERATED} == before, "nothing was written"


def test_options_with_a_default_come_before_those_sent_when_given(tree: Path) -> None:
    with (tree / TABLE).open("a") as table:
        table.write(SCRATCH.replace('type = "int"', 'type = "int"\ndefault = 0')
                    .replace('rule = "refuse"', 'rule = "ignore"'))
    ran = generate(tree)
    assert ran.returncode == 2
    assert "the options with a default (those every request carries) must come first" in ran.stderr
