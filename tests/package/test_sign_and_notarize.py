"""packaging/macos/sign-and-notarize.sh run against stand-ins of Apple's codesign, xcrun and
ditto that write down how they were called, so the order and the arguments of every step are
checked on any system. The stand-ins answer as the real tools do: notarytool ends with status 0
on a rejection too, and ditto writes the archive it is asked for.

    python3 tests/package/test_sign_and_notarize.py
"""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "packaging" / "macos" / "sign-and-notarize.sh"
ENTITLEMENTS = str(SCRIPT.parent / "pelk-desktop.entitlements")
IDENTITY = "Developer ID Application: Example Ltd (TEAM123456)"
PROFILE = "pelk-notary"
APPLE_TOOLS = ("codesign", "xcrun", "ditto")
SIGN = ["codesign", "--force", "--options", "runtime", "--timestamp", "--sign", IDENTITY]

# Each call is one line: the tool's name and its arguments, separated by tabs.
RECORD = 'printf "%s" "${0##*/}" >>"$CALLS"; printf "\\t%s" "$@" >>"$CALLS"; echo >>"$CALLS"\n'
STAND_INS = {
    "codesign": RECORD + '[ -z "${FAIL_SIGNING:-}" ] || [ "${*: -1}" != "$FAIL_SIGNING" ] || exit 1\n',
    "ditto": RECORD + ': >"${*: -1}"\n',
    "xcrun": RECORD
    + """if [ "$1 $2" = "notarytool submit" ]; then
    [ -f "$3" ] || { echo "Error: file not found: $3" >&2; exit 1; }
    [ -z "${NOTARY_UNREACHABLE:-}" ] || { echo "Error: HTTP status code: 401" >&2; exit 1; }
    echo '{"id":"5b1c0d3e-0001","status":"'"${NOTARY_VERDICT:-Accepted}"'","message":"Processing complete"}'
fi
""",
}


def make_bundle(parent: Path) -> Path:
    """A bundle laid out as macdeployqt leaves it: a framework with its version links, a
    library beside its link, Qt plug-ins, a library nested inside the framework."""
    app = parent / "PELK Desktop.app"
    contents = app / "Contents"
    version = contents / "Frameworks" / "QtCore.framework" / "Versions" / "A"
    for path in (
        contents / "Info.plist",
        contents / "MacOS" / "pelk-desktop",
        version / "QtCore",
        version / "Libraries" / "libinner.dylib",
        contents / "Frameworks" / "libicuuc.74.dylib",
        contents / "PlugIns" / "platforms" / "libqcocoa.dylib",
        contents / "PlugIns" / "image formats" / "libqsvg.dylib",
    ):
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("")
    (version.parent / "Current").symlink_to("A")
    (version.parents[1] / "QtCore").symlink_to("Versions/Current/QtCore")
    (contents / "Frameworks" / "libicuuc.dylib").symlink_to("libicuuc.74.dylib")
    return app


class SignAndNotarize(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="sign test "))
        self.addCleanup(shutil.rmtree, self.root)
        self.calls = self.root / "calls"
        self.calls.write_text("")
        self.stand_ins = self.root / "apple tools"
        self.stand_ins.mkdir()
        for name, body in STAND_INS.items():
            tool = self.stand_ins / name
            tool.write_text("#!/bin/bash\n" + body)
            tool.chmod(0o755)
        # The system's own tools without Apple's, so a Mac's /usr/bin/codesign is not found
        # when a stand-in is taken away.
        self.system = self.root / "system"
        self.system.mkdir()
        for folder in ("/usr/bin", "/bin"):
            for entry in os.scandir(folder):
                link = self.system / entry.name
                if entry.name not in APPLE_TOOLS and not link.exists():
                    link.symlink_to(entry.path)
        self.env = {
            "PATH": f"{self.stand_ins}:{self.system}",
            "CALLS": str(self.calls),
            "PELK_SIGN_IDENTITY": IDENTITY,
            "PELK_NOTARY_PROFILE": PROFILE,
        }
        self.app = make_bundle(self.root / "out dir")
        self.dmg = self.root / "out dir" / "pelk-desktop 0.1.0.dmg"
        self.dmg.write_text("")

    def run_script(self, *args, **env):
        environment = {k: v for k, v in {**self.env, **env}.items() if v is not None}
        return subprocess.run(
            [shutil.which("bash"), str(SCRIPT), *map(str, args)],
            env=environment,
            capture_output=True,
            text=True,
            timeout=60,
        )

    def recorded(self):
        return [line.split("\t") for line in self.calls.read_text().splitlines()]

    def test_a_bundle_is_signed_inside_out_then_notarized_zipped_and_stapled(self):
        result = self.run_script(self.app)
        self.assertEqual(result.returncode, 0, result.stderr)
        calls = self.recorded()
        app = str(self.app)
        framework = f"{app}/Contents/Frameworks/QtCore.framework"
        nested = [
            f"{framework}/Versions/A/Libraries/libinner.dylib",
            framework,
            f"{app}/Contents/Frameworks/libicuuc.74.dylib",
            f"{app}/Contents/PlugIns/platforms/libqcocoa.dylib",
            f"{app}/Contents/PlugIns/image formats/libqsvg.dylib",
        ]
        signed = [call for call in calls if call[:2] == ["codesign", "--force"]]
        # Every piece of code once, with the hardened runtime and a timestamp, and no
        # entitlements; the links and the main executable are not signed on their own.
        self.assertCountEqual([call[-1] for call in signed[:-1]], nested)
        for call in signed[:-1]:
            self.assertEqual(call[:-1], SIGN)
        targets = [call[-1] for call in signed]
        self.assertLess(targets.index(nested[0]), targets.index(framework))
        self.assertEqual(signed[-1], SIGN + ["--entitlements", ENTITLEMENTS, app])

        after_signing = calls[len(signed):]
        zip_path = after_signing[1][-1]
        self.assertEqual(
            after_signing,
            [
                ["codesign", "--verify", "--deep", "--strict", "--verbose=2", app],
                ["ditto", "-c", "-k", "--keepParent", app, zip_path],
                ["xcrun", "notarytool", "submit", zip_path, "--keychain-profile", PROFILE, "--wait",
                 "--output-format", "json"],
                ["xcrun", "stapler", "staple", app],
                ["xcrun", "stapler", "validate", app],
            ],
        )
        self.assertTrue(zip_path.endswith("/PELK Desktop.zip"), zip_path)
        self.assertFalse(Path(zip_path).exists(), "the zip sent to Apple is left behind")

    def test_a_disk_image_is_signed_and_sent_as_it_is_without_ditto(self):
        os.remove(self.stand_ins / "ditto")
        result = self.run_script(self.dmg)
        self.assertEqual(result.returncode, 0, result.stderr)
        dmg = str(self.dmg)
        self.assertEqual(
            self.recorded(),
            [
                ["codesign", "--force", "--timestamp", "--sign", IDENTITY, dmg],
                ["codesign", "--verify", "--deep", "--strict", "--verbose=2", dmg],
                ["xcrun", "notarytool", "submit", dmg, "--keychain-profile", PROFILE, "--wait",
                 "--output-format", "json"],
                ["xcrun", "stapler", "staple", dmg],
                ["xcrun", "stapler", "validate", dmg],
            ],
        )

    def test_refuses_before_touching_anything(self):
        not_a_bundle = self.root / "Empty.app"
        not_a_bundle.mkdir()
        other_file = self.root / "notes.txt"
        other_file.write_text("")
        cases = [
            ("no argument", [], {}, "usage:"),
            ("two arguments", [self.app, self.dmg], {}, "usage:"),
            ("missing bundle", [self.root / "Gone.app"], {}, "no app bundle at"),
            ("missing disk image", [self.root / "gone.dmg"], {}, "no disk image at"),
            ("folder without Info.plist", [not_a_bundle], {}, "has no Contents/Info.plist"),
            ("neither kind", [other_file], {}, "neither an .app bundle nor a .dmg"),
            ("identity unset", [self.app], {"PELK_SIGN_IDENTITY": None}, "PELK_SIGN_IDENTITY is not set"),
            ("identity empty", [self.app], {"PELK_SIGN_IDENTITY": ""}, "PELK_SIGN_IDENTITY is not set"),
            ("profile unset", [self.app], {"PELK_NOTARY_PROFILE": None}, "PELK_NOTARY_PROFILE is not set"),
        ] + [(f"no {tool}", [self.app], {"remove": tool}, f"{tool} is not on the PATH") for tool in APPLE_TOOLS]
        for name, args, env, message in cases:
            with self.subTest(name):
                self.calls.write_text("")
                removed = env.pop("remove", None)
                if removed:
                    os.rename(self.stand_ins / removed, self.root / removed)
                try:
                    result = self.run_script(*args, **env)
                finally:
                    if removed:
                        os.rename(self.root / removed, self.stand_ins / removed)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(self.recorded(), [])

    def test_stops_before_stapling_what_was_not_signed_or_notarized(self):
        cases = [
            ("signing fails", {"FAIL_SIGNING": str(self.app)}, "", "notarytool"),
            ("notarization rejected", {"NOTARY_VERDICT": "Invalid"},
             f"ended Invalid; Apple's reasons: xcrun notarytool log 5b1c0d3e-0001 --keychain-profile {PROFILE}",
             "stapler"),
            ("notary service unreachable", {"NOTARY_UNREACHABLE": "1"}, "could not submit", "stapler"),
        ]
        for name, env, message, never in cases:
            with self.subTest(name):
                self.calls.write_text("")
                result = self.run_script(self.app, **env)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertNotIn(never, [word for call in self.recorded() for word in call[:2]])


if __name__ == "__main__":
    unittest.main()
