# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""orvanescan3config: usage, registration (-a), removal (-r) and the
network configuration programs, through the real command line."""
import os
import unittest

import harness
from tooltest import CNETCONFIG, GNETCONFIG, USAGE, ToolCase, entry, write_fake

OFFICE = entry("office", '"ABC100"', "Unknown", "192.0.2.10")


class Usage(ToolCase):
    def test_usage_for_no_or_unknown_option(self):
        for args in ([], ["-x"], ["-ax"], ["-q"], ["-help"], ["-h"], ["-H"], ["-?"], [""], ["-"],
                     ["-r1"], ["-dx"], ["-L"], ["-LX"]):
            with self.subTest(args=args):
                self.assertEqual(self.tool(*args), USAGE)
        self.assertIsNone(self.netdev())
        self.assertEqual(self.runs(), [])

    def test_i_does_nothing(self):
        self.assertEqual(self.tool("-i"), "")
        self.assertEqual(self.tool("-ixyz"), USAGE)


class Add(ToolCase):
    def test_first_entry_in_missing_or_empty_file(self):
        for before in (None, ""):
            with self.subTest(before=before):
                if before is None:
                    if os.path.exists(harness.TOOL_NETDEV):
                        os.unlink(harness.TOOL_NETDEV)
                else:
                    self.set_netdev(before)
                self.assertEqual(self.tool("-a", "name=office", "model=ABC100", "ip=192.0.2.10"), "")
                self.assertEqual(self.netdev(), OFFICE.encode())
                self.assertEqual(self.tmp_files(), [])

    def test_forms_of_the_entry(self):
        self.write_catalogue(['0x0ABC:0x0123,305,1,"ABC 100",4,8,A,B,C',
                              '0x0456,5,1,"XY 9"',
                              '0x0777,5,1,Bare'])
        cases = [
            # catalogue identifiers, model as typed with its blank
            (["name=office", "model=ABC 100", "ip=192.0.2.10"],
             entry("office", '"ABC 100"', "0xabc:0x123", "192.0.2.10")),
            # blanks do not count in the lookup
            (["name=office", "model=ABC100", "ip=192.0.2.10"],
             entry("office", '"ABC100"', "0xabc:0x123", "192.0.2.10")),
            # product only: the maker's vendor identifier
            (["name=o2", "model=XY9", "ip=1.2.3.4"], entry("o2", '"XY9"', "0xf0a5:0x456", "1.2.3.4")),
            # a name that is not quoted in the model file never matches
            (["name=o3", "model=Bare", "ip=1.2.3.4"], entry("o3", '"Bare"', "Unknown", "1.2.3.4")),
            # keys in any order; the first name= counts; nodename= is not name=
            (["ip=10.0.0.1", "nodename=ZKN_1", "model=M", "name=first", "name=second"],
             entry("first", '"M"', "Unknown", "ZKN_1", node=True)),
            (["name=n", "nodename=ZKN_ab12"], entry("n", '""', "Unknown", "ZKN_ab12", node=True)),
            # no name: the quoted model stands for it
            (["model=ABC 100", "ip=192.0.2.10"],
             entry('"ABC 100"', '"ABC 100"', "0xabc:0x123", "192.0.2.10")),
            (["ip=192.0.2.10"], entry('""', '""', "Unknown", "192.0.2.10")),
            # blanks are removed from the address, the value ends at a tab
            (["name=t", "ip= 1.2.3.4 \tjunk"], entry("t", '""', "Unknown", "1.2.3.4")),
            (["name=t", "model=A B", "nodename=N O\tP"], entry("t", '"A B"', "Unknown", "NO", node=True)),
            # a single 0 is no leading zero; a node name of 31 characters is kept whole
            (["name=z", "ip=0.10.100.0"], entry("z", '""', "Unknown", "0.10.100.0")),
            (["name=n", "nodename=host-1_b.example.com", "ip= "],
             entry("n", '""', "Unknown", "host-1_b.example.com", node=True)),
            (["name=n", "nodename=" + "z" * 31], entry("n", '""', "Unknown", "z" * 31, node=True)),
            (["name=my-scanner_2", "ip=1.2.3.4"], entry("my-scanner_2", '""', "Unknown", "1.2.3.4")),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                self.set_netdev("")
                self.assertEqual(self.tool("-a", *args), "")
                self.assertEqual(self.netdev().decode(), line)

    def test_new_entry_on_top_and_old_lines_kept(self):
        old = "# comment\n[section]\nFOO=1\nodd line\n\n\nlog=/tmp/zk_sane.log , 1 , w\n" + OFFICE
        self.set_netdev(old)
        self.tool("-a", "name=second", "nodename=ZKN_2")
        # runs of identical adjacent lines merge (the two empty lines)
        self.assertEqual(self.netdev().decode(),
                         entry("second", '""', "Unknown", "ZKN_2", node=True) + old.replace("\n\n\n", "\n\n"))
        # a last line without a line feed gets one
        self.set_netdev("x")
        self.tool("-a", "name=a", "ip=1.2.3.4")
        self.assertEqual(self.netdev().decode(), entry("a", '""', "Unknown", "1.2.3.4") + "x\n")

    def test_refusals_leave_the_file_unchanged(self):
        cases = [
            (["name=my scanner", "ip=1.2.3.4"], "Invalid name\n"),
            (["name=scan.1", "ip=1.2.3.4"], "Invalid name\n"),
            (["name=office", "ip=1.2.3.5"], '"office" is already registered.\n'),
            (["name=office2", "model=X"], "Invalid IP address or NODENAME\n"),
            (["name=office2", "ip="], "Invalid IP address or NODENAME\n"),
            (["name=office2", "ip=192.0.2.300"], "Invalid IP address (192.0.2.300)\n"),
            # the address is checked even when a node name wins
            (["name=office2", "ip=1.2.3", "nodename=ZKN_1"], "Invalid IP address (1.2.3)\n"),
        ]
        bad_addresses = ["1.2.3", "1.2.3.4.", ".1.2.3", "1..2.3", "256.1.1.1", "1.2.3.4a", "1.2.3.4.5",
                         "1.2.3.-4", "1.2.3.", "1234.1.1.1", "9999999999.1.1.1"]
        cases += [(["name=n", "ip=" + a], "Invalid IP address (%s)\n" % a) for a in bad_addresses]
        # nothing the backend cannot use: no address once blanks are removed,
        # an address written with a leading zero (read as octal), a node name
        # longer than the backend keeps or with characters no host name has,
        # a model that would end its quotes, the entry or the line early
        cases += [
            (["name=b", "model=ABC 100", "nodename= "], "Invalid IP address or NODENAME\n"),
            (["name=b", "ip= \t1.2.3.4"], "Invalid IP address or NODENAME\n"),
        ]
        cases += [(["name=n", "ip=" + a], "Invalid IP address (%s)\n" % a)
                  for a in ("010.000.000.001", "1.2.3.04", "00.1.2.3")]
        cases += [(["name=n", "nodename=" + node], "Invalid NODENAME (%s)\n" % node)
                  for node in ("z" * 32, "scanner-office-floor3.example.int", "a/b", "a;b", "$(id)", "a:b")]
        cases += [(["name=office2", "model=" + model, "nodename=realhost"], "Invalid model name\n")
                  for model in ('ABC 100" , Unknown , IP-ADDRESS=127.0.0.66 #', "A,B", "A\tB", "A\nB", "A\rB", '"')]
        old = OFFICE + "# keep\n"
        for args, message in cases:
            with self.subTest(args=args):
                self.set_netdev(old)
                self.assertEqual(self.tool_status(1, "-a", *args), (message, ""))
                self.assertEqual(self.netdev().decode(), old)
                self.assertEqual(self.tmp_files(), [])
                self.assertEqual(self.tool_dir_files(), ["models", "zksanenetdevice.cfg"])

    def test_values_are_cut_to_their_fields(self):
        name = "n" * 80
        model = "M" * 80
        self.tool("-a", "name=" + name, "model=" + model, "nodename=ZKN_1")
        self.assertEqual(self.netdev().decode(),
                         entry("n" * 63, '"%s"' % ("M" * 61), "Unknown", "ZKN_1", node=True))
        # 29 characters of the address are kept; the rest makes it invalid
        self.set_netdev("")
        self.assertEqual(self.tool_status(1, "-a", "name=x", "ip=1.2.3.4" + "0" * 30),
                         ("Invalid IP address (%s)\n" % ("1.2.3.4" + "0" * 22), ""))
        # a node name is shown as far as it was read (63 characters)
        self.assertEqual(self.tool_status(1, "-a", "name=x", "nodename=" + "Z" * 100),
                         ("Invalid NODENAME (%s)\n" % ("Z" * 63), ""))
        # no name: the quoted model, which fits in 63 characters
        self.set_netdev("")
        self.tool("-a", "model=" + model, "ip=1.2.3.4")
        self.assertEqual(self.netdev().decode(),
                         entry('"%s"' % ("M" * 61), '"%s"' % ("M" * 61), "Unknown", "1.2.3.4"))

    def test_form_feeds_never_reach_the_entry(self):
        # (a model with a line break is refused, above)
        self.tool("-a", "model=X\fY\f", "ip=1.2.3.4")
        self.assertEqual(self.netdev().decode(), entry('"XY"', '"XY"', "Unknown", "1.2.3.4"))

    def test_duplicate_check_sees_the_registered_names(self):
        self.tool("-a", "name=a", "ip=1.2.3.4")
        self.tool("-a", "name=b", "ip=1.2.3.4")
        self.assertEqual(self.tool_status(1, "-a", "name=a", "ip=1.2.3.9"), ('"a" is already registered.\n', ""))
        # names are case-sensitive; the address is not tested for uniqueness
        self.assertEqual(self.tool("-a", "name=A", "ip=1.2.3.4"), "")
        self.assertEqual(self.netdev().decode(),
                         "".join(entry(n, '""', "Unknown", "1.2.3.4") for n in "Aba"))
        # every record counts, whatever the first line holds
        for first in ("FOO=1\n", "log=/tmp/zk_sane.log , 1 , w\n", "DEVICE=x\n", "\n", "# c\n"):
            with self.subTest(first=first):
                old = first + entry("x", '"M"', "Unknown", "1.2.3.4") + entry("b", '"M"', "Unknown", "1.2.3.5")
                self.set_netdev(old)
                self.assertEqual(self.tool_status(1, "-a", "name=b", "ip=1.2.3.9"),
                                 ('"b" is already registered.\n', ""))
                self.assertEqual(self.netdev().decode(), old)


class Remove(ToolCase):
    def test_remove_leaves_one_empty_line(self):
        self.tool("-a", "name=office", "model=ABC100", "ip=192.0.2.10")
        self.assertEqual(self.tool("-r", "office"), "")
        self.assertEqual(self.netdev(), b"\n")
        self.assertEqual(self.tool_status(3, "-r", "nothere")[0], "")
        self.assertEqual(self.netdev(), b"\n")
        self.assertEqual(self.tmp_files(), [])

    def test_names_in_order_and_empty_lines_merge(self):
        a, b, c = (entry(n, '"M"', "Unknown", "1.2.3.4") for n in "abc")
        self.set_netdev(a + b + c + "tail\n")
        self.tool("-r", "a", "b")
        self.assertEqual(self.netdev().decode(), "\n" + c + "tail\n")

    def test_no_names_leaves_the_file_untouched(self):
        self.set_netdev("x\nx\n")
        self.tool("-r")
        self.assertEqual(self.netdev(), b"x\nx\n")

    def test_missing_file_stays_missing(self):
        self.tool_status(3, "-r", "office")
        self.assertIsNone(self.netdev())

    def test_names_are_matched_literally(self):
        lines = [entry(n, '"M"', "Unknown", "1.2.3.4") for n in ("abc", "a.c", "a*", "o'q", "x/y", "$(id)")]
        text = "".join(lines) + "keepDEVICE=abc tail\n"
        cases = [
            ("a.c", [1]), ("a*", [2]), ("o'q", [3]), ("x/y", [4]), ("$(id)", [5]),
            ("a", []), (".", []), ("*", []), ("a.", []), ("ab", []), (";", []),
        ]
        for name, removed in cases:
            with self.subTest(name=name):
                self.set_netdev(text)
                self.tool_status(0 if removed else 3, "-r", name)
                want = "".join("\n" if i in removed else l for i, l in enumerate(lines)) + "keepDEVICE=abc tail\n"
                self.assertEqual(self.netdev().decode(), want)
        # a match inside a line cuts the line there
        self.set_netdev(text)
        self.tool("-r", "abc")
        self.assertEqual(self.netdev().decode(), "\n" + "".join(lines[1:]) + "keep\n")


class NetworkConfigurationPrograms(ToolCase):
    def test_first_program_succeeds(self):
        write_fake(GNETCONFIG)
        write_fake(CNETCONFIG)
        self.assertEqual(self.tool("-a"), "fake zkscan_gnetconfig output\n")
        self.assertEqual(self.runs(), [("zkscan_gnetconfig", [])])

    def test_fallback_after_failure(self):
        write_fake(GNETCONFIG)
        write_fake(CNETCONFIG)
        for status in ("1", "255"):
            with self.subTest(status=status):
                os.unlink(self.record) if os.path.exists(self.record) else None
                env = dict(self.env, FAKE_STATUS_zkscan_gnetconfig=status, FAKE_STATUS_zkscan_cnetconfig="3")
                self.tool("-a", "word", env=env)
                self.assertEqual(self.runs(), [("zkscan_gnetconfig", ["word"]), ("zkscan_cnetconfig", ["word"])])

    def test_first_program_cannot_be_run(self):
        harness.write_file(GNETCONFIG, "not a program\n")  # readable, not executable
        write_fake(CNETCONFIG)
        self.tool("-a")
        self.assertEqual(self.runs(), [("zkscan_cnetconfig", [])])

    def test_only_fallback_or_none(self):
        write_fake(CNETCONFIG)
        self.tool("-a", "w")
        self.assertEqual(self.runs(), [("zkscan_cnetconfig", ["w"])])
        os.unlink(CNETCONFIG)
        self.assertEqual(self.tool("-a", "w"), "")
        self.assertEqual(self.runs(), [("zkscan_cnetconfig", ["w"])])

    def test_argument_stays_one_argument(self):
        write_fake(GNETCONFIG)
        room = 254 - len(GNETCONFIG) - 1
        long_arg = "L" * 600
        cases = [
            ("a b;$(touch %s/pwned)|`id`'\"" % self.work, "a b;$(touch %s/pwned)|`id`'\"" % self.work),
            ("-x", "-x"),
            ("--help", "--help"),
            (long_arg, "L" * min(room, 511)),
        ]
        for arg, seen in cases:
            with self.subTest(arg=arg[:20]):
                os.unlink(self.record) if os.path.exists(self.record) else None
                self.tool("-a", arg)
                self.assertEqual(self.runs(), [("zkscan_gnetconfig", [seen])])
        self.assertFalse(os.path.exists(os.path.join(self.work, "pwned")))
        # an empty word is no argument
        os.unlink(self.record)
        self.tool("-a", "")
        self.assertEqual(self.runs(), [("zkscan_gnetconfig", [])])
        self.assertIsNone(self.netdev())


if __name__ == "__main__":
    unittest.main()
