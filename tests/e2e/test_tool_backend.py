"""A scanner registered with orvanescan3config is offered by the backend:
the tool's network device file is a symbolic link to the backend's file, as
the installation makes it, and scanimage -L lists what the tool wrote."""
import os
import re
import unittest

import harness


def tool(*args):
    p = harness.run([harness.TOOL] + list(args))
    assert p.returncode == 0, p
    return p.stdout.decode()


def listed():
    p = harness.scanimage(["-L"])
    return re.findall(r"^device `([^']*)' is a (.*)$", p.stdout.decode(), re.M)


class RegisteredScannerIsOffered(unittest.TestCase):
    def setUp(self):
        harness.reset_root()
        harness.write_plain_model_file("abc.ini", ['0x1234,1,1,"ABC 100",1,1', '0x2345,1,1,"DEF 5",1,1'])
        harness.write_plain_model_file("abc.ini", ['0xf0a5:0x1234,1,1,"ABC 100",1,1'], harness.TOOL_MODEL_DIR)
        os.symlink(os.path.relpath(harness.NETDEV, harness.TOOL_DIR), harness.TOOL_NETDEV)

    def test_add_list_remove(self):
        self.assertEqual(tool("-a", "name=office", "model=ABC 100", "ip=127.0.0.1"), "")
        self.assertEqual(tool("-a", "name=lab", "model=DEF 5", "nodename=localhost"), "")
        self.assertEqual(tool("-a", "name=other", "model=XYZ", "ip=127.0.0.2"), "")
        self.assertEqual(tool("-LI"), "")
        self.assertTrue(os.path.islink(harness.TOOL_NETDEV))
        with open(harness.NETDEV) as f:
            self.assertEqual(f.read(), "log=/tmp/zk_sane.log , 1 , w\n"
                             'DEVICE=other , "XYZ" , Unknown , IP-ADDRESS=127.0.0.2 \n'
                             'DEVICE=lab , "DEF 5" , Unknown , NODENAME=localhost \n'
                             'DEVICE=office , "ABC 100" , 0xf0a5:0x1234 , IP-ADDRESS=127.0.0.1 \n')
        # the model the catalogue does not know is not offered; the newest comes first
        self.assertEqual([d[1] for d in listed()], ["Pelora lab DEF 5", "Pelora office ABC 100"])
        tool("-r", "office")
        self.assertEqual([d[1] for d in listed()], ["Pelora lab DEF 5"])
        tool("-s:two")
        tool("-r", "lab")
        self.assertEqual(listed(), [])
        tool("-l:two")
        self.assertTrue(os.path.islink(harness.TOOL_NETDEV))
        self.assertEqual([d[1] for d in listed()], ["Pelora lab DEF 5"])


if __name__ == "__main__":
    unittest.main()
