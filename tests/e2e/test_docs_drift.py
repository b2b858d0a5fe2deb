# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""The lists the documentation keeps of things the code defines, compared with
the code, so that a settings key, a fuzz target or a tool option cannot be
added without its documentation (nor documented after it is gone):

- settings keys: the keys the backend looks up, the settings template, the
  README's mDNS and logging section, sane-pelora1(5) (its entries and the
  "read afresh" paragraph, the job keys apart) and docs/backend.md's "Keys:";
- fuzz targets: the fuzz/fuzz_*.cpp with an entry point, the fuzz build's
  lists, their seed corpora and docs/fuzzing.md's table;
- the tool's options: its dispatch, the README's list of the tool's commands
  and orvanescan3config(8) (SYNOPSIS and COMMANDS).
"""
import glob
import os
import re
import unittest

SOURCE = os.environ.get("PELORA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def read(path):
    with open(os.path.join(SOURCE, path), encoding="utf-8") as f:
        return f.read()


def between(text, start, end, what):
    """The part of `text` from `start` up to `end` (a regular expression)."""
    at = text.find(start)
    if at < 0:
        raise AssertionError("%s: no %r" % (what, start))
    m = re.compile(end).search(text, at + len(start))
    return text[at:m.start() if m else len(text)]


def roff_plain(text):
    """roff source with its escapes for minus and hyphen made plain."""
    return text.replace("\\-", "-").replace("\\(dq", '"')


def backend_keys(files):
    keys = set()
    for path in files:
        keys |= set(re.findall(r'get_inifile_(?:int|string)\(\s*"(\w+)"', read(path)))
    return keys


class SettingsKeys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        units = sorted(os.path.relpath(p, SOURCE) for p in glob.glob(os.path.join(SOURCE, "backend", "*.cpp")))
        cls.keys = backend_keys(units)
        # Read at each scan job rather than at sane_init.
        cls.job_keys = backend_keys(["backend/scan.cpp"])
        cls.manual = roff_plain(read("man/sane-pelora1.5.in"))

    def test_the_backend_reads_keys(self):
        self.assertTrue({"LOG", "MEMCHK", "CancelDrain"} <= self.keys, self.keys)
        self.assertTrue({"SKEYAPP", "CancelDrain"} <= self.job_keys, self.job_keys)

    def test_the_template_lists_every_key_and_names_the_job_keys(self):
        template = read("packaging/pelora1.ini.in")
        self.assertEqual(set(re.findall(r"^#(\w+)=", template, re.M)), self.keys)
        header = between(template, "(the job keys", r"\)", "settings template")
        self.assertEqual(set(re.findall(r"\b([A-Za-z]\w+)\b", header)) & self.keys, self.job_keys)

    def test_the_readme_names_every_key(self):
        section = between(read("README.md"), "## mDNS browsing and logging", r"\n## ", "README")
        named = set(re.findall(r"`(\w+)`", section)) | set(re.findall(r"^\s*(\w+)=", section, re.M))
        self.assertEqual(self.keys - named, set())

    def test_the_manual_has_an_entry_for_every_key_and_says_when_it_is_read(self):
        section = between(self.manual, ".SH CONFIGURATION", r"\n\.SH ", "sane-pelora1(5)")
        self.assertEqual(set(re.findall(r"^\.BI (\w+)= ", section, re.M)), self.keys)
        afresh = between(section, "The file is read afresh", r"There is nothing to restart", "CONFIGURATION")
        at_start = afresh.split("at each start of the backend", 1)[0]
        at_job = afresh.split("looks for scanners again)", 1)[1]
        name = r"^\.BR? (\w+)"
        self.assertEqual(set(re.findall(name, at_start, re.M)), self.keys - self.job_keys)
        self.assertEqual(set(re.findall(name, at_job, re.M)), self.job_keys)

    def test_backend_md_lists_every_key(self):
        line = between(read("docs/backend.md"), "Keys:", r"\.\n", "docs/backend.md")
        self.assertEqual(set(re.findall(r"`(\w+)`", line)), self.keys)


class FuzzTargets(unittest.TestCase):
    def test_every_target_is_built_seeded_and_documented(self):
        targets = set()
        for path in glob.glob(os.path.join(SOURCE, "fuzz", "fuzz_*.cpp")):
            with open(path, encoding="utf-8") as f:
                if "LLVMFuzzerTestOneInput" in f.read():
                    targets.add(os.path.basename(path)[:-4])
        self.assertIn("fuzz_tool_roundtrip", targets)
        build = read("fuzz/CMakeLists.txt") + "".join(
            read(os.path.relpath(p, SOURCE)) for p in sorted(glob.glob(os.path.join(SOURCE, "fuzz", "*.cmake"))))
        built = set(re.findall(r"\b(fuzz_\w+)\b", build))
        self.assertEqual(targets - built, set(), "fuzz targets the fuzz build leaves out")
        for t in sorted(targets):
            with self.subTest(target=t):
                self.assertTrue(os.listdir(os.path.join(SOURCE, "fuzz", "corpus", t)), "empty seed corpus")
        page = read("docs/fuzzing.md")
        self.assertEqual(set(re.findall(r"^\| `(fuzz_\w+)` \|", page, re.M)), targets)


def tool_options():
    return set(re.findall(r'case selector_of\("([^"]+)"\)', read("netconfig/orvanescan3config.cpp")))


def usage_options():
    """The options the usage text shows (its lines that begin with one)."""
    source = read("netconfig/orvanescan3config.cpp")
    usage = between(source, "HELP[] = {", r"\n};", "the tool's usage text")
    return {re.sub(r"\[.*", "", o) for o in re.findall(r'^\s*"\s+(-\S+)', usage, re.M)}


class ToolOptions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.options = tool_options()
        cls.manual = roff_plain(read("man/orvanescan3config.8.in"))

    def test_the_tool_has_options(self):
        self.assertTrue({"-a", "-r", "-D3", "-s:", "-LI", "-i", "-q"} <= self.options, self.options)

    def test_the_readme_lists_every_option(self):
        readme = read("README.md")
        para = between(readme, "The tool's commands (", r"\n\n", "README")
        listed = set(re.findall(r"`(-[^`\s]+)`", para))
        self.assertEqual(listed, self.options)

    def test_the_readme_and_the_manual_say_what_the_usage_text_shows(self):
        shown = usage_options()
        self.assertTrue({"-a", "-s:"} <= shown <= self.options, shown)
        readme = between(read("README.md"), "The usage text shows the main", r"\.\s", "README")
        self.assertEqual(set(re.findall(r"`(-[^`\s]+)`", readme)), shown)
        manual = between(self.manual, "The usage text shows the main", r"\);", "orvanescan3config(8)")
        self.assertEqual(set(re.findall(r"^\.BR? (-\S+?) ?,?$", manual, re.M)) |
                         set(re.findall(r"^\.RB \( (-\S+?) ,$", manual, re.M)), shown)

    def test_the_manual_has_every_option_in_synopsis_and_commands(self):
        synopsis = between(self.manual, ".SH SYNOPSIS", r"\n\.SH ", "orvanescan3config(8)")
        in_synopsis = set(re.findall(r"(?<![\w=])(-[A-Za-z0-9?]+:?)", synopsis))
        self.assertEqual(self.options - in_synopsis, set(), "options the SYNOPSIS leaves out")
        self.assertEqual(in_synopsis - self.options, set(), "options of the SYNOPSIS the tool lacks")
        commands = between(self.manual, ".SH COMMANDS", r"\n\.SH ", "orvanescan3config(8)")
        heads = re.findall(r"^\.T[PQ]\n(.*)$", commands, re.M)
        in_heads = set()
        for head in heads:
            in_heads |= set(re.findall(r"(?<![\w=])(-[A-Za-z0-9?]+:?)", head))
        self.assertEqual(in_heads, self.options)


if __name__ == "__main__":
    unittest.main()
