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
        # asked for: status 0; an unknown option: status 1 and a line on standard error
        for args in ([], ["-q"], ["-h"], ["-H"], ["-?"], [""]):
            with self.subTest(args=args):
                self.assertEqual(self.tool(*args), USAGE)
        for args in (["-x"], ["-ax"], ["-help"], ["-"], ["-r1"], ["-dx"], ["-L"], ["-LX"]):
            with self.subTest(args=args):
                self.assertEqual(self.tool_status(1, *args),
                                 (USAGE, "orvanescan3config: %s: unknown option\n" % args[0]))
        self.assertIsNone(self.netdev())
        self.assertEqual(self.runs(), [])

    def test_i_does_nothing(self):
        self.assertEqual(self.tool("-i"), "")
        self.assertEqual(self.tool_status(1, "-ixyz")[0], USAGE)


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
            # no name: the quoted model stands for it
            (["model=ABC100", "ip=192.0.2.10"],
             entry('"ABC100"', '"ABC100"', "0xabc:0x123", "192.0.2.10")),
            # every model character; an IPv6 literal as the node name
            (["name=m", "model=aZ 09*()_#%$+-./:;<>?", "nodename=2001:db8::7"],
             entry("m", '"aZ 09*()_#%$+-./:;<>?"', "Unknown", "2001:db8::7", node=True)),
            (["name=m", "model=M", "nodename=1111:2222:3333:4444:5555:6666::"],
             entry("m", '"M"', "Unknown", "1111:2222:3333:4444:5555:6666::", node=True)),
            # blanks are removed from the address, the value ends at a tab
            (["name=t", "model=M", "ip= 1.2.3.4 \tjunk"], entry("t", '"M"', "Unknown", "1.2.3.4")),
            (["name=t", "model=A B", "nodename=N O\tP"], entry("t", '"A B"', "Unknown", "NO", node=True)),
            # a single 0 is no leading zero; a node name of 31 characters is kept whole
            (["name=z", "model=M", "ip=0.10.100.0"], entry("z", '"M"', "Unknown", "0.10.100.0")),
            (["name=n", "model=M", "nodename=host-1_b.example.com", "ip= "],
             entry("n", '"M"', "Unknown", "host-1_b.example.com", node=True)),
            (["name=n", "model=M", "nodename=" + "z" * 31], entry("n", '"M"', "Unknown", "z" * 31, node=True)),
            (["name=my-scanner_2", "model=M", "ip=1.2.3.4"], entry("my-scanner_2", '"M"', "Unknown", "1.2.3.4")),
            # the longest name and model
            (["name=" + "n" * 57, "model=" + "M" * 61, "ip=1.2.3.4"],
             entry("n" * 57, '"%s"' % ("M" * 61), "Unknown", "1.2.3.4")),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                self.set_netdev("")
                self.assertEqual(self.tool("-a", *args), "")
                self.assertEqual(self.netdev().decode(), line)

    def test_new_entry_on_top_and_old_lines_kept(self):
        old = "# comment\n[section]\nFOO=1\nodd line\n\n\nlog=/tmp/zk_sane.log , 1 , w\n" + OFFICE
        self.set_netdev(old)
        self.tool("-a", "model=M", "name=second", "nodename=ZKN_2")
        # runs of identical adjacent lines merge (the two empty lines)
        self.assertEqual(self.netdev().decode(),
                         entry("second", '"M"', "Unknown", "ZKN_2", node=True) + old.replace("\n\n\n", "\n\n"))
        # a last line without a line feed gets one
        self.set_netdev("x")
        self.tool("-a", "model=M", "name=a", "ip=1.2.3.4")
        self.assertEqual(self.netdev().decode(), entry("a", '"M"', "Unknown", "1.2.3.4") + "x\n")

    def test_refusals_leave_the_file_unchanged(self):
        cases = [
            (["name=my scanner", "ip=1.2.3.4"], "Invalid name\n"),
            (["name=scan.1", "ip=1.2.3.4"], "Invalid name\n"),
            (["name=office", "ip=1.2.3.5"], '"office" is already registered.\n'),
            (["name=office2", "model=X"], "Invalid IP address or NODENAME\n"),
            (["name=office2", "model=X", "ip="], "Invalid IP address or NODENAME\n"),
            (["name=office2", "model=X", "ip=192.0.2.300"], "Invalid IP address (192.0.2.300)\n"),
            # the address is checked even when a node name wins
            (["name=office2", "model=X", "ip=1.2.3", "nodename=ZKN_1"], "Invalid IP address (1.2.3)\n"),
            # names are refused, never cut: a SANE name "net00:" + name has at most 63 characters
            (["name=" + "n" * 58, "model=X", "ip=1.2.3.4"],
             "Invalid name (%s): at most 57 characters\n" % ("n" * 58)),
            (["name=" + "n" * 64, "model=X", "ip=1.2.3.4"],
             "Invalid name (%s): at most 57 characters\n" % ("n" * 64)),
            (["model=" + "M" * 58, "ip=1.2.3.4"], "Invalid name (%s): at most 57 characters\n" % ("M" * 58)),
            # without a name, the model stands for it: a blank would end it
            (["model=ABC 100", "ip=1.2.3.4"],
             "Invalid name: a model with blanks (ABC 100) needs a name= of its own\n"),
        ]
        bad_addresses = ["1.2.3", "1.2.3.4.", ".1.2.3", "1..2.3", "256.1.1.1", "1.2.3.4a", "1.2.3.4.5",
                         "1.2.3.-4", "1.2.3.", "1234.1.1.1", "9999999999.1.1.1"]
        cases += [(["name=n", "model=X", "ip=" + a], "Invalid IP address (%s)\n" % a) for a in bad_addresses]
        # nothing the backend cannot use: no address once blanks are removed,
        # an address written with a leading zero (read as octal), a node name
        # longer than the backend keeps or with characters no host name has,
        # a model that would end its quotes, the entry or the line early
        cases += [
            (["name=b", "model=ABC 100", "nodename= "], "Invalid IP address or NODENAME\n"),
            (["name=b", "model=X", "ip= \t1.2.3.4"], "Invalid IP address or NODENAME\n"),
        ]
        cases += [(["name=n", "model=X", "ip=" + a], "Invalid IP address (%s)\n" % a)
                  for a in ("010.000.000.001", "1.2.3.04", "00.1.2.3", "1.2.3.4" + "0" * 30)]
        # node names: over the address field's 31 characters (an IPv6 literal
        # too, never cut to another host), or characters no host name has
        cases += [(["name=n", "model=X", "nodename=" + node], "Invalid NODENAME (%s)\n" % node)
                  for node in ("z" * 32, "Z" * 100, "scanner-office-floor3.example.int", "a/b", "a;b", "$(id)", "a:b",
                               "2001:db8:1111:2222:3333:4444:5555:6666", "2001:db8::7%eth0", "::ffff:1.2.3.4.5")]
        # models: what would end the quotes, the entry or the line early, and
        # everything outside the model characters that the backend matches
        cases += [(["name=office2", "model=" + model, "nodename=realhost"], "Invalid model name\n")
                  for model in ('ABC 100" , Unknown , IP-ADDRESS=127.0.0.66 #', "A,B", "A\tB", "A\nB", "A\rB", '"',
                                "ABC&1", "A=B", "B\u00fcro", "A[1]", "A{1}", "A@B", "A!B", "A'B", "A\\B", "A|B",
                                "A\x01B", "A\x7fB", "", "   ", "M" * 62)]
        cases += [(["name=office2", "nodename=realhost"], "Invalid model name\n")]
        old = OFFICE + "# keep\n"
        for args, message in cases:
            with self.subTest(args=args):
                self.set_netdev(old)
                self.assertEqual(self.tool_status(1, "-a", *args), (message, ""))
                self.assertEqual(self.netdev().decode(), old)
                self.assertEqual(self.tmp_files(), [])
                self.assertEqual(self.tool_dir_files(), ["models", "zksanenetdevice.cfg"])

    def test_form_feeds_never_reach_the_entry(self):
        # (a model with a line break is refused, above)
        self.tool("-a", "model=X\fY\f", "ip=1.2.3.4")
        self.assertEqual(self.netdev().decode(), entry('"XY"', '"XY"', "Unknown", "1.2.3.4"))

    def test_duplicate_check_sees_the_registered_names(self):
        self.tool("-a", "model=M", "name=a", "ip=1.2.3.4")
        self.tool("-a", "model=M", "name=b", "ip=1.2.3.4")
        self.assertEqual(self.tool_status(1, "-a", "model=M", "name=a", "ip=1.2.3.9"), ('"a" is already registered.\n', ""))
        # names are case-sensitive; the address is not tested for uniqueness
        self.assertEqual(self.tool("-a", "model=M", "name=A", "ip=1.2.3.4"), "")
        self.assertEqual(self.netdev().decode(),
                         "".join(entry(n, '"M"', "Unknown", "1.2.3.4") for n in "Aba"))
        # every record counts, whatever the first line holds
        for first in ("FOO=1\n", "log=/tmp/zk_sane.log , 1 , w\n", "DEVICE=x\n", "\n", "# c\n"):
            with self.subTest(first=first):
                old = first + entry("x", '"M"', "Unknown", "1.2.3.4") + entry("b", '"M"', "Unknown", "1.2.3.5")
                self.set_netdev(old)
                self.assertEqual(self.tool_status(1, "-a", "model=M", "name=b", "ip=1.2.3.9"),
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
        # whole entries go: text inside another line or inside a model is never touched,
        # and a name written in quotes or with bare commas is the entry's name
        kept = ('keepDEVICE=abc tail\n'
                'DEVICE=lab , "DEVICE=abc x" , Unknown , IP-ADDRESS=1.2.3.5 \n'
                'DEVICE=lab2 , "ABC" , Unknown , NODENAME=DEVICE=abc \n')
        self.set_netdev(text + kept + 'DEVICE="abc" , "ABC" , Unknown , IP-ADDRESS=1.2.3.6 \n'
                        + "DEVICE=abc,\"M\",Unknown,IP-ADDRESS=1.2.3.7\n")
        self.tool("-r", "abc")
        self.assertEqual(self.netdev().decode(), "\n" + "".join(lines[1:]) + kept + "\n")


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
