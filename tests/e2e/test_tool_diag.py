# SPDX-License-Identifier: GPL-2.0-or-later WITH SANE-exception
# Copyright (C) 2026 The libsane-pelora1 developers
"""orvanescan3config: diagnosis (-d, -D3) with the model list and the device
listing, the ping test (-p), the logging switch (-LI, -LO) and saved
configurations (-s:, -l:)."""
import os
import subprocess
import unittest

import harness
from tooltest import NETDEV_NAMED, ToolCase, entry

SEP = "-----------------------------\n"
LOG_LINE = "log=/tmp/zk_sane.log , 1 , w\n"
COMMANDS = ["cat /etc/fstab", "sane-find-scanner", "ls -R -all /proc/bus/usb",
            "cat /proc/bus/usb/devices", "scanimage -L"]


def shell_output(command, env):
    return subprocess.run(command, shell=True, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout.decode("latin-1")


def ping_runs(addresses):
    return [("ping", ["-w", "10", "--", a]) for a in addresses]


class Diagnosis(ToolCase):
    def setUp(self):
        super().setUp()
        self.set_netdev(entry("first", '"M"', "Unknown", "ZKN_ab12", node=True)
                        + entry("second", '"M2"', "Unknown", "192.0.2.9"))

    def check_frame(self, out):
        """Splits the diagnosis output at its separators; checks the five
        commands and their output, and returns the two last parts."""
        parts = out.split(SEP)
        self.assertEqual(len(parts), 8, out)  # seven separators
        self.assertEqual(parts[0], "")
        for command, part in zip(COMMANDS, parts[1:6]):
            self.assertEqual(part, command + "\n" + shell_output(command, dict(self.env, FAKE_RECORD=os.devnull)))
        self.assertEqual(parts[2], "sane-find-scanner\nfake sane-find-scanner output\n")
        self.assertEqual(parts[5], "scanimage -L\nfake scanimage output\n")
        return parts[6], parts[7]

    def test_level_0(self):
        self.write_catalogue(['0x0ABC:0x0123,305,1,"ABC 100",4,8,A,B,C'])
        for option in ("-d",):
            with self.subTest(option=option):
                models, rest = self.check_frame(self.tool(option))
                self.assertEqual(models, "")
                self.assertEqual(rest, "ping\ntest second\n"
                                 "ping 192.0.2.9 -w 10\n\nfake ping output\n"
                                 "test first\nping ZKN_ab12 -w 10\n\nfake ping output\n")
                self.assertEqual(self.runs(), [("sane-find-scanner", []), ("scanimage", ["-L"])]
                                 + ping_runs(["192.0.2.9", "ZKN_ab12"]))

    def test_level_3_model_list_and_listing(self):
        self.write_catalogue(['0x0ABC:0x0123,305,1,"ABC 100",4,8,A,B,C'], name="abc.ini")
        for skipped in (".ini", "x.ini.bak", ".hidden.ini"):
            self.write_catalogue(['0x0999,1,1,"Skipped"'], name=skipped)
        harness.write_file(harness.TOOL_EXTRA_MODEL, "\n".join([
            '0x0999,1,1,"Before"',
            "[Support Model]",
            "0x0123,5",
            "  \t# indented comment",
            "",
            '123,7,2,"NoPrefix"',
            "\r",
            '0x12:0xZZ,-205,x,"V",y,9',
            ' 0x7:0x8 , 1 , 2 , "W X" , 3 , 4 , c 1 , c2 , c3 , ignored',
            "[Other]",
            '0x0555,1,1,"After"',
        ]) + "\n")
        for option in ("-D3", "-D3x"):
            with self.subTest(option=option):
                models, rest = self.check_frame(self.tool(option))
                self.assertEqual(models, "".join([
                    'MODEL:"ABC100",ID:0xabc:0x123,TYPE:5,1,RE:0x4,WE:0x8 CM:A,B,C\n',
                    "MODEL:,ID:0xf0a5:0x123,TYPE:5,65535,RE:0xffff,WE:0xffff CM:,,\n",
                    'MODEL:"NoPrefix",ID:0xf0a5:0xffff,TYPE:7,2,RE:0xffff,WE:0xffff CM:,,\n',
                    # the line "\r" (a carriage return before its line feed) is a model line
                    "MODEL:,ID:0xf0a5:0xffff,TYPE:35,65535,RE:0xffff,WE:0xffff CM:,,\n",
                    'MODEL:"V",ID:0x12:0xffff,TYPE:-5,0,RE:0xffffffff,WE:0x9 CM:,,\n',
                    'MODEL:"WX",ID:0x7:0x8,TYPE:1,2,RE:0x3,WE:0x4 CM:c1,c2,c3\n',
                ]))
                self.assertEqual(rest, "\nDevices on network\n"
                                 "  0 first               \"M\"                 N:ZKN_ab12\n"
                                 "  1 second              \"M2\"                I:192.0.2.9\n"
                                 "ping\ntest second\nping 192.0.2.9 -w 10\n\nfake ping output\n"
                                 "test first\nping ZKN_ab12 -w 10\n\nfake ping output\n")

    def test_scrambled_model_file(self):
        plain = os.path.join(self.work, "plain.ini")
        harness.write_file(plain, '[Support Model]\n0x0ABC:0x0123,305,1,"ABC 100",4,8,A,B,C\n')
        subprocess.run([os.path.join(harness.BUILD, "tools", "zkscramble"), "-s", "7", plain,
                        os.path.join(harness.TOOL_MODEL_DIR, "s.ini")], check=True)
        with open(os.path.join(harness.TOOL_MODEL_DIR, "s.ini")) as f:
            self.assertTrue(f.read().startswith("?#"))
        models, _ = self.check_frame(self.tool("-D3"))
        self.assertEqual(models, 'MODEL:"ABC100",ID:0xabc:0x123,TYPE:5,1,RE:0x4,WE:0x8 CM:A,B,C\n')
        self.set_netdev("")
        self.tool("-a", "name=s", "model=ABC 100", "ip=1.2.3.4")
        self.assertEqual(self.netdev().decode(), entry("s", '"ABC 100"', "0xabc:0x123", "1.2.3.4"))


class Listing(ToolCase):
    def test_listing_lines(self):
        self.set_netdev(entry("office", '"ABC100"', "Unknown", "ZKN_1234", node=True)
                        + entry("n" * 25, '"%s"' % ("M" * 30), "Unknown", "1.2.3.4")
                        + "FOO=1\n# comment\n\nlog=/tmp/zk_sane.log , 1 , w\n"
                        + "DEVICE=bare,\"Q\",0x1:0x2,IP-ADDRESS=5.6.7.8\n"
                        + "  DEVICE=indented , \"Q\" , Unknown , IP-ADDRESS=5.6.7.8 \n"
                        + "DEVICE=" + "x" * 100 + " , \"Q\" , Unknown , IP-ADDRESS=5.6.7.8 " + "z" * 200 + "\n"
                        + "DEVICE=y" + "y" * 300 + " , \"Q\" , Unknown , IP-ADDRESS=5.6.7.8 \n")
        _, rest = Diagnosis.check_frame(self, self.tool("-D3"))
        # only the entries that the backend reads are listed
        self.assertEqual(rest.split("ping\n")[0], "".join([
            "\nDevices on network\n",
            "  0 office              \"ABC100\"            N:ZKN_1234\n",
            "  1 %s %s I:1.2.3.4\n" % ("n" * 25, '"%s"' % ("M" * 30)),
            "  2 bare                \"Q\"                 I:5.6.7.8\n",
            # values are cut to 63 characters; of a line the first 276
            # characters count, its rest is skipped (never a line of its own)
            "  3 %s \"Q\"                 I:5.6.7.8\n" % ("x" * 63),
        ]))


class Ping(ToolCase):
    def test_last_first_and_address_rules(self):
        self.set_netdev(entry("first", '"M"', "Unknown", "ZKN_ab12", node=True)
                        + entry("second", '"M"', "Unknown", "192.0.2.9")
                        + entry("none", '"M"', "Unknown", "")
                        + "FOO=1\n")
        # an entry without an address is no scanner: neither the backend nor the ping test sees it
        self.assertEqual(self.tool("-p"), "test second\n"
                         "ping 192.0.2.9 -w 10\n\nfake ping output\n"
                         "test first\nping ZKN_ab12 -w 10\n\nfake ping output\n")
        self.assertEqual(self.runs(), ping_runs(["192.0.2.9", "ZKN_ab12"]))

    def test_models_with_blanks_are_read_whole(self):
        # The list takes the quoted model as one value, as the backend does,
        # so the ping test and the diagnosis see the address behind it.
        self.tool("-a", "name=office", "model=ABC 100", "ip=127.0.0.1")
        self.tool("-a", "name=lab", "model= A  B ", "nodename=localhost")
        self.assertEqual(self.tool("-p"), "test office\nping 127.0.0.1 -w 10\n\nfake ping output\n"
                         "test lab\nping localhost -w 10\n\nfake ping output\n")
        self.assertEqual(self.runs(), ping_runs(["127.0.0.1", "localhost"]))
        _, rest = Diagnosis.check_frame(self, self.tool("-D3"))
        self.assertEqual(rest, "\nDevices on network\n"
                         '  0 lab                 " A  B "            N:localhost\n'
                         '  1 office              "ABC 100"           I:127.0.0.1\n'
                         "ping\ntest office\nping 127.0.0.1 -w 10\n\nfake ping output\n"
                         "test lab\nping localhost -w 10\n\nfake ping output\n")

    def test_addresses_are_never_options_or_shell_text(self):
        # A shell would create the file named by PELORA_PWNED; the node name
        # itself stays short whatever the length of the build path.
        self.env = dict(self.env, PELORA_PWNED=os.path.join(self.work, "pwned"))
        # (the add command refuses most of them; a file may be edited by hand)
        for node in ("-fs65507", "--help", "$(touch${IFS}$PELORA_PWNED)", "$(id)`id`|x'\"", "-"):
            with self.subTest(node=node):
                self.set_netdev(entry("n", '"M"', "Unknown", node, node=True))
                os.unlink(self.record) if os.path.exists(self.record) else None
                self.assertEqual(self.tool("-p"), "test n\nping %s -w 10\n\nfake ping output\n" % node)
                self.assertEqual(self.runs(), ping_runs([node]))
        self.assertFalse(os.path.exists(os.path.join(self.work, "pwned")))

    def test_ping_is_searched_on_path(self):
        self.set_netdev(entry("n", '"M"', "Unknown", "ZKN_1", node=True))
        other = os.path.join(self.work, "other")
        os.makedirs(other)
        harness.write_file(os.path.join(other, "ping"), "not executable\n")
        os.makedirs(os.path.join(self.work, "dir", "ping"))  # a directory named ping
        env = dict(self.env, PATH="%s::%s/dir:%s" % (other, self.work, self.fakebin))
        self.assertEqual(self.tool("-p", env=env), "test n\nping ZKN_1 -w 10\n\nfake ping output\n")
        with open(self.record) as f:
            self.assertIn('"path": "%s/ping"' % self.fakebin, f.read())

    def test_no_registered_scanner(self):
        self.assertEqual(self.tool("-p"), "")
        self.assertEqual(self.runs(), [])


class OutputErrors(ToolCase):
    def test_output_errors_give_status_2(self):
        # in a network namespace of its own, with the fake ping first on PATH
        self.set_netdev(entry("a", '"M"', "Unknown", "127.0.0.1"))
        for args in (["-p"], ["-h"], ["-D3"]):
            with self.subTest(args=args), open("/dev/full", "w") as full:
                p = subprocess.run(["unshare", "-n", harness.TOOL] + args, env=self.env, stdout=full,
                                   stderr=subprocess.PIPE, timeout=120)
                # (the programs it starts say their own output errors before it)
                self.assertEqual(p.returncode, 2)
                self.assertIn(p.stderr.decode().splitlines()[-1],
                              ("orvanescan3config: standard output: No space left on device",
                               "orvanescan3config: standard output: write error"))


class Logging(ToolCase):
    def test_on_and_off(self):
        body = entry("office", '"M"', "Unknown", "1.2.3.4") + "x\nx\n"
        self.set_netdev(body)
        self.tool("-LI")
        self.assertEqual(self.netdev().decode(), LOG_LINE + body.replace("x\nx\n", "x\n"))
        self.tool("-LIanything")
        self.assertEqual(self.netdev().decode(), LOG_LINE + body.replace("x\nx\n", "x\n"))
        self.tool("-LO")
        self.assertEqual(self.netdev().decode(), "\n" + body.replace("x\nx\n", "x\n"))
        self.assertEqual(self.tmp_files(), [])

    def test_off_removes_log_lines_whole(self):
        # "log=" inside an entry (a node name, a model) or after other text is no log line
        kept = (entry("n", '"M"', "Unknown", "blog=1", node=True)
                + 'DEVICE=lab , "Catalog=x" , Unknown , IP-ADDRESS=1.2.3.4 \n')
        self.set_netdev(kept + "log=a\nlog=b\nlast log=")
        self.assertEqual(self.tool("-LO"), "")
        self.assertEqual(self.netdev().decode(), kept + "\nlast log=\n")

    def test_missing_file(self):
        self.tool("-LI")
        self.assertEqual(self.netdev().decode(), LOG_LINE)
        os.unlink(harness.TOOL_NETDEV)
        self.tool("-LO")
        self.assertEqual(self.netdev(), b"")


class SavedConfigurations(ToolCase):
    def saved(self, label):
        return os.path.join(harness.TOOL_DIR, label + ".zksaneconfig5")

    def test_save_and_restore(self):
        text = entry("a", '"M"', "Unknown", "1.2.3.4") + "dup\ndup\n"
        self.set_netdev(text)
        for label in ("home", ""):
            with self.subTest(label=label):
                self.assertEqual(self.tool("-s:" + label), "")
                with open(self.saved(label), "rb") as f:
                    self.assertEqual(f.read(), text.encode())
                self.tool("-r", "a")
                self.assertEqual(self.tool("-l:" + label), "")
                # restoring merges nothing
                self.assertEqual(self.netdev(), text.encode())
        # saving under a label again overwrites it
        self.set_netdev("new\n")
        self.tool("-s:home")
        with open(self.saved("home"), "rb") as f:
            self.assertEqual(f.read(), b"new\n")

    def test_refused_labels_and_failed_copies(self):
        self.set_netdev("keep\n")
        harness.write_file(os.path.join(harness.ROOT, "etc/opt/orvane/scanner/orvane3/x.zksaneconfig5"), "evil\n")
        too_long = "L" * (512 - len(harness.TOOL_DIR + "/") - len(".zksaneconfig5"))
        fits = "L" * (255 - len(".zksaneconfig5"))
        cases = [(o, 1, "invalid label") for o in ("-l:../x", "-s:../x", "-s:a/b", "-s:" + too_long, "-l:" + too_long)]
        cases += [(o, 2, "No such file or directory") for o in ("-l:never", "-l:" + fits)]
        for option, status, reason in cases:
            with self.subTest(option=option[:12]):
                out, err = self.tool_status(status, option)
                self.assertEqual(out, "Invalid parameter\n")
                self.assertIn(reason, err)
                self.assertEqual(self.netdev(), b"keep\n")
                self.assertEqual(self.tool_dir_files(), ["models", "zksanenetdevice.cfg"])
        self.assertEqual(self.tool("-s:" + fits), "")
        self.assertTrue(os.path.exists(self.saved(fits)))

    def test_save_without_file(self):
        self.assertEqual(self.tool_status(2, "-s:home"),
                         ("Invalid parameter\n", "orvanescan3config: %s: No such file or directory\n" % NETDEV_NAMED))
        self.assertFalse(os.path.exists(self.saved("home")))


class NoTemporaryFile(ToolCase):
    def test_commands_change_nothing_without_a_temporary_file(self):
        os.rmdir(harness.ROOT_TMP)
        old = entry("a", '"M"', "Unknown", "1.2.3.4") + "log=x\n"
        self.set_netdev(old)
        for args in (["-a", "model=M", "name=b", "ip=1.2.3.4"], ["-r", "a"], ["-LI"], ["-LO"]):
            with self.subTest(args=args):
                self.assertEqual(self.tool_status(2, *args), (
                    "", "orvanescan3config: %s/zksane_tempfile5_XXXXXX: No such file or directory\n" % harness.ROOT_TMP))
                self.assertEqual(self.netdev().decode(), old)


if __name__ == "__main__":
    unittest.main()
