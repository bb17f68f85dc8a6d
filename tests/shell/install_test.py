"""`cmake --install` puts the program, its menu entry and its icons where a desktop
finds them."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = sys.argv.pop(1)


class InstallTest(unittest.TestCase):
    def test_program_menu_entry_and_icons(self):
        with tempfile.TemporaryDirectory(prefix="orvelo-install-") as prefix:
            subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True,
                           stdout=subprocess.DEVNULL)
            program = os.path.join(prefix, "bin", "orvelo")
            self.assertTrue(os.access(program, os.X_OK))

            with open(os.path.join(prefix, "share", "applications", "orvelo.desktop"), encoding="utf-8") as f:
                lines = f.read().splitlines()
            self.assertEqual(lines[0], "[Desktop Entry]")
            entry = dict(line.split("=", 1) for line in lines[1:] if "=" in line)
            self.assertEqual(entry["Type"], "Application")
            self.assertEqual(entry["Name"], "Orvelo")
            self.assertEqual(entry["Comment"], "Panel RTMP para drones DJI Mini")
            self.assertEqual(entry["Exec"], program)
            self.assertEqual(entry["Icon"], "orvelo")

            for size in (16, 24, 32, 48, 64, 128, 256):
                path = os.path.join(prefix, "share", "icons", "hicolor", f"{size}x{size}", "apps", "orvelo.png")
                with open(path, "rb") as f:
                    head = f.read(29)
                self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n", path)
                width, height, depth, colour = struct.unpack(">IIBB", head[16:26])
                self.assertEqual((width, height), (size, size), path)
                self.assertIn(colour, (4, 6), f"{path} has no alpha channel")


if __name__ == "__main__":
    unittest.main()
