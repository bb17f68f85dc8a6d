#!/usr/bin/env python3
"""The Windows installer, run silently (/S) under Wine:
    installer_test.py SETUP ZIP ICONS VERSION STANDIN_RUNTIME WINE_PREFIXES [unittest arguments]

SETUP is orvelo-<version>-setup.exe and ZIP the portable zip, whose files the installer
must put in place; ICONS is packaging/icons; STANDIN_RUNTIME the stand-in WebView2 runtime
of the desktop tests. Each class that runs the installer makes its own Wine prefix, on a
private X server, inside WINE_PREFIXES. The resources of the installer are read from the
file (Debian's python3-pefile)."""
import hashlib
import os
import re
import signal
import struct
import subprocess
import sys
import unittest
import urllib.request
import zipfile

try:
    import pefile
except ImportError:
    raise SystemExit("python3-pefile is needed (scripts/install-deps.sh installs it)")

from wine_desktop import WINE, WineDesktop, free_port, wait_until

SETUP, ZIP, ICONS, VERSION, STANDIN, PREFIXES = sys.argv[1:7]
STANDIN, PREFIXES = os.path.abspath(STANDIN), os.path.abspath(PREFIXES)
FOLDER = f"orvelo-{VERSION}-windows-x64/"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvelo"
# The installer's exit code when Orvelo is running.
EXIT_RUNNING = 2
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
SIZES = [256, 128, 64, 48, 32, 24, 16]


def zip_files():
    """The files of the portable zip: path inside its folder -> bytes."""
    if not os.path.isfile(ZIP):
        raise AssertionError(f"no {ZIP}: make it with scripts/build-windows.sh")
    with zipfile.ZipFile(ZIP) as z:
        return {n[len(FOLDER):]: z.read(n) for n in z.namelist() if not n.endswith("/")}


def tree(folder):
    """Every file below `folder`: path relative to it (with /) -> (modification time, SHA-256)."""
    out = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            out[os.path.relpath(path, folder).replace(os.sep, "/")] = (os.stat(path).st_mtime_ns, digest)
    return out


def shortcut_target(path):
    """The target of a shell link (.lnk): the local base path of its LinkInfo and its common
    path suffix, as the Shell Link Binary File Format lays them out."""
    with open(path, "rb") as f:
        data = f.read()
    header_size, = struct.unpack_from("<I", data, 0)
    if header_size != 0x4C or data[4:20] != bytes.fromhex("0114020000000000c000000000000046"):
        raise AssertionError(f"{path} is not a shell link")
    flags, = struct.unpack_from("<I", data, 0x14)
    at = 0x4C
    if flags & 0x1:  # HasLinkTargetIDList
        at += 2 + struct.unpack_from("<H", data, at)[0]
    if not flags & 0x2:  # HasLinkInfo
        raise AssertionError(f"{path} has no LinkInfo")
    _, _, info_flags, _, base_offset, _, suffix_offset = struct.unpack_from("<7I", data, at)
    if not info_flags & 0x1:  # VolumeIDAndLocalBasePath
        raise AssertionError(f"{path} has no local base path")

    def c_string(offset):
        return data[at + offset:data.index(b"\0", at + offset)].decode("latin-1")
    return c_string(base_offset) + c_string(suffix_offset)


def windows_path_in(prefix, path):
    """A path inside the prefix's drive_c as Windows sees it (C:\\...)."""
    return "C:\\" + os.path.relpath(path, os.path.join(prefix, "drive_c")).replace(os.sep, "\\")


class Installed:
    """A private X server and a fresh Wine prefix, with the installer's places in it."""

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(SETUP):
            raise AssertionError(f"no {SETUP}: make it with scripts/build-windows.sh")
        cls.expected = zip_files()
        cls.desk = WineDesktop(os.path.join(PREFIXES, "installer-" + cls.__name__), STANDIN)
        cls.folder = os.path.join(cls.desk.local, "Programs", "Orvelo")
        cls.exe = os.path.join(cls.folder, "orvelo.exe")
        cls.shortcut = os.path.join(cls.desk.roaming, "Microsoft", "Windows", "Start Menu", "Programs", "Orvelo.lnk")
        cls.desktop_shortcut = os.path.join(os.path.dirname(os.path.dirname(cls.desk.local)), "Desktop", "Orvelo.lnk")
        cls.settings = os.path.join(cls.desk.local, "Orvelo")

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()

    @classmethod
    def install(cls):
        """Runs the installer silently; its exit code."""
        return subprocess.run([WINE, SETUP, "/S"], env=cls.desk.env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=300).returncode

    def uninstall_entry(self):
        """The values of the uninstall entry (name -> text as reg shows it), None without it."""
        run = subprocess.run([WINE, "reg", "query", UNINSTALL_KEY], env=self.desk.env, capture_output=True,
                             text=True, timeout=60)
        if run.returncode != 0:
            return None
        return {m[1]: m[3] for m in re.finditer(r"(?m)^\s+(\S+)\s+(REG_\w+)\s+(.*?)\s*$", run.stdout)}

    def assert_installed(self):
        """The zip's files and the uninstaller are in the folder, each of the zip's byte for byte."""
        installed = set(tree(self.folder))
        self.assertEqual(installed, set(self.expected) | {"uninstall.exe"})
        for name, data in self.expected.items():
            with open(os.path.join(self.folder, name), "rb") as f:
                self.assertTrue(f.read() == data, f"{name} is not the zip's")

    def write_settings(self):
        """Settings and a media server's log, as a user of the program has them: their bytes."""
        os.makedirs(os.path.join(self.settings, "runtime"), exist_ok=True)
        files = {"config.json": b'{\n  "rtmp_port": 1936,\n  "stream_key": "clave-guardada",\n  "remote_url": ""\n}\n',
                 "mediamtx.log": b"2026/01/01 12:00:00 INF listener opened on :1936 (RTMP)\n",
                 "runtime/mediamtx.exe.sha256": b"0" * 64}
        for name, data in files.items():
            with open(os.path.join(self.settings, name), "wb") as f:
                f.write(data)
        return tree(self.settings)


class InstallTest(Installed, unittest.TestCase):
    """A silent install into a fresh prefix: the files, the shortcut, the entry, and the
    installed program at work."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.status = cls.install()
        except BaseException:
            cls.desk.close()
            raise

    def test_files_are_the_zips(self):
        self.assertEqual(self.status, 0)
        self.assert_installed()
        self.assertFalse(os.path.exists(self.settings), "the install made the settings folder")

    def test_start_menu_shortcut_opens_the_installed_program(self):
        self.assertEqual(shortcut_target(self.shortcut).lower(), windows_path_in(self.desk.prefix, self.exe).lower())
        self.assertFalse(os.path.exists(self.desktop_shortcut), "a desktop shortcut without asking")

    def test_uninstall_entry(self):
        entry = self.uninstall_entry()
        self.assertIsNotNone(entry, "no uninstall entry")
        folder = windows_path_in(self.desk.prefix, self.folder)
        size_kb = sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(self.folder) for f in fs) / 1024
        estimated = int(entry.pop("EstimatedSize"), 16)
        self.assertLess(abs(estimated - size_kb), 1 + len(tree(self.folder)), (estimated, size_kb))
        self.assertEqual(entry, {
            "DisplayName": "Orvelo",
            "DisplayVersion": VERSION,
            "Publisher": "Orvelo developers",
            "DisplayIcon": folder + "\\orvelo.exe,0",
            "InstallLocation": folder,
            "UninstallString": f'"{folder}\\uninstall.exe"',
            "QuietUninstallString": f'"{folder}\\uninstall.exe" /S',
            "NoModify": "0x1",
            "NoRepair": "0x1",
        })

    def test_installed_program_opens_its_window_and_a_second_launch_hands_over(self):
        self.desk.fresh_settings()
        first = self.desk.launch(self.exe)
        window = self.desk.find_window()
        self.assertIsNotNone(window, "no window; stderr:\n" + WineDesktop.stderr_of(first))
        self.assertTrue(wait_until(lambda: self.desk.dark_area(window), 30), "the window never painted")
        second = self.desk.launch(self.exe)
        self.assertEqual(second.wait(timeout=60), 0, WineDesktop.stderr_of(second))
        self.assertEqual(self.desk.windows("Orvelo"), [window], "a second window")
        self.assertIsNone(first.poll(), "the first instance ended")
        self.desk.key(window, "alt+F4")
        self.assertEqual(first.wait(timeout=60), 0, WineDesktop.stderr_of(first))


class UpgradeTest(Installed, unittest.TestCase):
    """Installing over an older copy, and over the same version, replaces the program and
    keeps the settings."""

    def test_over_an_older_copy_and_over_the_same_version(self):
        self.assertEqual(self.install(), 0)
        settings = self.write_settings()

        def older():
            # An older version's program and a notice it carried that this one does not.
            with open(self.exe, "wb") as f:
                f.write(b"MZ older orvelo.exe")
            os.makedirs(os.path.join(self.folder, "licencias", "obsoleta"))
            with open(os.path.join(self.folder, "licencias", "obsoleta", "COPYING"), "w") as f:
                f.write("an older notice\n")
            self.desk.reg_add(UNINSTALL_KEY, "DisplayVersion", "REG_SZ", "1.2.0")

        for name, make in (("older", older), ("same", lambda: None)):
            with self.subTest(over=name):
                make()
                self.assertEqual(self.install(), 0)
                self.assert_installed()
                self.assertEqual(self.uninstall_entry()["DisplayVersion"], VERSION)
                self.assertEqual(tree(self.settings), settings, "the settings changed")


class UninstallTest(Installed, unittest.TestCase):
    """A silent uninstall removes the program, the shortcut and the entry, and keeps the
    settings; the uninstaller's pages, with the box ticked, remove the settings too."""

    def test_removes_the_program_and_keeps_the_settings(self):
        self.assertEqual(self.install(), 0)
        settings = self.write_settings()
        # Something of the user's beside the program stays, and so does the folder.
        with open(os.path.join(self.folder, "mis notas.txt"), "w") as f:
            f.write("notas\n")
        # The uninstaller runs from a copy of itself (%TEMP%\~nsu<n>.tmp\Un.exe) that may
        # outlive the process started here.
        run = subprocess.run([WINE, os.path.join(self.folder, "uninstall.exe"), "/S"], env=self.desk.env,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        self.assertEqual(run.returncode, 0)
        self.assertTrue(wait_until(lambda: not os.path.exists(os.path.join(self.folder, "orvelo.exe"))
                                   and not self.desk.processes("~nsu"), 120), "the uninstaller did not finish")
        self.assertEqual(sorted(tree(self.folder)), ["mis notas.txt"])
        self.assertFalse(os.path.exists(self.shortcut))
        self.assertIsNone(self.uninstall_entry())
        self.assertEqual(tree(self.settings), settings, "the settings changed")

        os.remove(os.path.join(self.folder, "mis notas.txt"))
        self.assertEqual(self.install(), 0)
        run = subprocess.run([WINE, os.path.join(self.folder, "uninstall.exe"), "/S"], env=self.desk.env,
                             stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        self.assertEqual(run.returncode, 0)
        self.assertTrue(wait_until(lambda: not os.path.exists(self.folder), 120), "the empty folder stayed")


    def test_with_the_box_ticked_removes_the_settings_too(self):
        self.assertEqual(self.install(), 0)
        self.write_settings()
        profile = os.path.join(self.desk.roaming, "orvelo.exe")
        os.makedirs(profile, exist_ok=True)
        program = subprocess.Popen([WINE, os.path.join(self.folder, "uninstall.exe")], env=self.desk.env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # "Desinstalación de Orvelo " (NSIS's Spanish caption ends in a space); xdotool
            # matches the title's UTF-8 bytes.
            window = self.desk.find_window("Desinstalaci.+n de Orvelo ", 60)
            self.assertIsNotNone(window, "no uninstaller window")
            # Confirm the folder, tick the second component (the box), uninstall.
            self.desk.key(window, "Return", "Down", "space", "Return")
            self.assertTrue(wait_until(lambda: not os.path.exists(self.folder), 120), "the program stayed")
            # The settings go in a section of their own, after the program's.
            self.assertTrue(wait_until(lambda: not os.path.exists(self.settings), 30), "the settings stayed")
            self.assertTrue(wait_until(lambda: not os.path.exists(profile), 30), "the web view profile stayed")
            self.assertFalse(os.path.exists(self.shortcut))
            self.assertIsNone(self.uninstall_entry())
            self.desk.key(window, "Return")  # Cerrar
            self.assertTrue(wait_until(lambda: not self.desk.processes("~nsu"), 60), "the uninstaller stayed open")
        finally:
            program.kill()
            program.wait()


class WhileRunningTest(Installed, unittest.TestCase):
    """An install while orvelo.exe or orvelo-server.exe of the install folder runs fails
    with its exit code and changes nothing."""

    def state(self):
        with open(self.shortcut, "rb") as f:
            shortcut = f.read()
        return tree(self.folder), shortcut, self.uninstall_entry()

    def test_install_fails_and_changes_nothing(self):
        self.assertEqual(self.install(), 0)
        self.desk.fresh_settings()
        server_port = free_port()
        data = os.path.join(self.desk.tmp, "server-data")
        os.makedirs(data)
        with open(os.path.join(data, "config.json"), "w") as f:
            f.write(f'{{\n  "rtmp_port": {free_port()},\n  "stream_key": "clave",\n  "remote_url": ""\n}}\n')

        def desktop():
            program = self.desk.launch(self.exe)
            window = self.desk.find_window()
            self.assertIsNotNone(window, "no window; stderr:\n" + WineDesktop.stderr_of(program))
            return lambda: (self.desk.key(window, "alt+F4"), program.wait(timeout=60))

        def server():
            program = subprocess.Popen(
                [WINE, os.path.join(self.folder, "orvelo-server.exe"), "--listen", f"127.0.0.1:{server_port}",
                 "--data-dir", data], env=self.desk.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)

            def answers():
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{server_port}/", timeout=5) as r:
                        return r.status == 200
                except OSError:
                    return False
            self.assertTrue(wait_until(answers, 90, 0.5), "orvelo-server.exe did not answer")
            return lambda: (program.send_signal(signal.SIGINT), program.wait(timeout=60))

        for name, start in (("orvelo.exe", desktop), ("orvelo-server.exe", server)):
            with self.subTest(running=name):
                before = self.state()
                stop = start()
                try:
                    self.assertEqual(self.install(), EXIT_RUNNING)
                    self.assertEqual(self.state(), before, "the install changed something")
                finally:
                    stop()
        # Closed, it installs again.
        self.assertEqual(self.install(), 0)


class ResourcesTest(unittest.TestCase):
    """The installer is a windowed x86-64 program that asks for no administrator rights,
    with the emblem's icon and the version information."""

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(SETUP):
            raise AssertionError(f"no {SETUP}: make it with scripts/build-windows.sh")
        cls.pe = pefile.PE(SETUP)
        cls.res = {}
        for kind in cls.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            for name in kind.directory.entries:
                for lang in name.directory.entries:
                    entry = lang.data.struct
                    cls.res.setdefault(kind.id, []).append((name.id, cls.pe.get_data(entry.OffsetToData, entry.Size)))

    def test_windowed_x64_program_run_as_the_user(self):
        self.assertEqual(self.pe.FILE_HEADER.Machine, 0x8664)
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem, 2, "IMAGE_SUBSYSTEM_WINDOWS_GUI")
        manifest = self.res[RT_MANIFEST][0][1].decode("utf-8")
        self.assertRegex(manifest, r'<requestedExecutionLevel\s+level="asInvoker"')

    def test_icon_is_the_emblem(self):
        groups = self.res[RT_GROUP_ICON]
        self.assertEqual(len(groups), 1)
        data = groups[0][1]
        count, = struct.unpack_from("<H", data, 4)
        images = dict(self.res[RT_ICON])
        sizes = []
        for n in range(count):
            w, h, _, _, _, bits, length, image_id = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * n)
            sizes.append(w or 256)
            self.assertEqual((h or 256, bits), (w or 256, 32))
            self.assertEqual(len(images[image_id]), length)
            if w == 0:
                with open(os.path.join(ICONS, "hicolor", "256x256", "apps", "orvelo.png"), "rb") as f:
                    self.assertEqual(images[image_id], f.read(), "the emblem's 256-pixel rendering")
            else:
                # A bitmap of the emblem's rendering at that size (its height counts both masks).
                width, height = struct.unpack_from("<ii", images[image_id], 4)
                self.assertEqual((width, height), (w, 2 * w))
        self.assertEqual(sorted(sizes, reverse=True), SIZES)

    def test_version_information(self):
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        numbers = tuple(int(n) for n in VERSION.split(".")) + (0,)
        for ms, ls in ((fixed.FileVersionMS, fixed.FileVersionLS), (fixed.ProductVersionMS, fixed.ProductVersionLS)):
            self.assertEqual((ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF), numbers)
        tables = [t for info in self.pe.FileInfo[0] if info.Key == b"StringFileInfo" for t in info.StringTable]
        self.assertEqual(len(tables), 1)
        self.assertEqual(tables[0].entries, {
            b"ProductName": b"Orvelo",
            b"CompanyName": b"Orvelo developers",
            b"FileDescription": b"Instalador de Orvelo",
            b"FileVersion": VERSION.encode(),
            b"ProductVersion": VERSION.encode(),
            b"LegalCopyright": b"Copyright (c) 2026 Orvelo developers",
        })


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[7:], verbosity=2)
