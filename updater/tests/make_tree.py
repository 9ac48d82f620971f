"""Builds an installation folder with a downloaded update for the updater tests.

    python3 make_tree.py ROOT SCENARIO

ROOT/install gets the installed files, "update/" and the manifest "q507.tmp" (UTF-8,
backslash paths, CRC-32 from zlib as "%x"); ROOT/expect gets what the installation
must hold afterwards (without the updater's own files). SCENARIO is one of:
  full     good files (one in a subfolder, one new in a new folder, a 0755 program
           updated by a file without execute bits), a wrong CRC, a file missing from
           the manifest
  failure  the second target is a non-empty folder: nothing may change
  torn     as failure, with a journal left by a run killed while it wrote its first
           line, cut from a longer name of a file the update never created
  escape   a manifest entry leaving the folder, a link in update/ to a file outside,
           a linked subfolder in the installation and a linked backup folder;
           ROOT/outside must stay as it is
"""
import os
import shutil
import sys
import zlib

root, scenario = sys.argv[1], sys.argv[2]
install = os.path.join(root, "install")
expect = os.path.join(root, "expect")
update = os.path.join(install, "update")
manifest = []  # (updatedir, crc text)


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def crc(data):
    return "%x" % (zlib.crc32(data) & 0xFFFFFFFF)


def installed(rel, data, mode=0o644, after=None, after_mode=None):
    """A file of the installation and what it must be afterwards (None: gone)."""
    write(os.path.join(install, rel), data, mode)
    if after is None:
        after = data
    if after is not False:
        write(os.path.join(expect, rel), after, after_mode if after_mode is not None else mode)


def offered(rel, data, mode=0o644, entry=None, crc_text=None, listed=True):
    """A downloaded file and its manifest entry."""
    write(os.path.join(update, rel), data, mode)
    if listed:
        manifest.append((entry if entry is not None else rel.replace("/", "\\"),
                         crc_text if crc_text is not None else crc(data)))


def write_manifest():
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<updatefiles>"]
    for path, value in manifest:
        lines.append("  <file>")
        lines.append("    <updatedir>%s</updatedir>" % path)
        lines.append("    <crc>%s</crc>" % value)
        lines.append("  </file>")
    lines.append("</updatefiles>")
    with open(os.path.join(install, "q507.tmp"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


os.makedirs(install, exist_ok=True)
os.makedirs(expect, exist_ok=True)
stub_old = b"#!/bin/sh\ncd \"$(dirname \"$0\")\" && echo old > ran.txt\n"
stub_new = b"#!/bin/sh\ncd \"$(dirname \"$0\")\" && echo new > ran.txt\n"

if scenario == "full":
    installed("readme.txt", b"old readme\n", after=b"new readme, longer than the old one\n")
    offered("readme.txt", b"new readme, longer than the old one\n")
    installed("sub/data.bin", b"old data", 0o640, after=bytes(range(256)) * 40)
    offered("sub/data.bin", bytes(range(256)) * 40, entry="SUB\\Data.BIN",
            crc_text=crc(bytes(range(256)) * 40).upper())
    installed("wrong.txt", b"old wrong\n")
    offered("wrong.txt", b"tampered\n", crc_text=crc(b"what was published\n"))
    offered("extra.txt", b"not in the manifest\n", listed=False)
    offered("newdir/new.txt", "新文件\n".encode("utf-8"), 0o640)
    write(os.path.join(expect, "newdir/new.txt"), "新文件\n".encode("utf-8"), 0o640)
    installed("TavMusic", stub_old, 0o755, after=stub_new)
    offered("TavMusic", stub_new, 0o644)
    installed("keep.txt", b"not part of the update\n")
    # Names that stand for another path in the manifest's form are never taken.
    offered("a\\b.txt", b"backslash in the name\n", entry="a\\b.txt")
    offered("ctl\x01.txt", b"control character in the name\n")
    # Left over from an earlier run: never taken for the saved old version.
    write(os.path.join(install, "backup/readme.txt"), b"stale backup\n")
elif scenario in ("failure", "torn"):
    installed("a.txt", b"old a\n")
    offered("a.txt", b"new a\n")
    offered("an/new.txt", b"new file in a new folder\n")
    installed("b.txt/inner.txt", b"a folder where the update has a file\n")
    offered("b.txt", b"new b\n")
    installed("c.txt", b"old c\n")
    offered("c.txt", b"new c\n")
    offered("d.txt", b"new d\n")
    if scenario == "torn":
        installed("TavMusic.ini", b"[Client]\nAutoUpdate=1\n")
        with open(os.path.join(install, "update.journal"), "wb") as f:
            f.write(b"tavupdate journal 1\nnew TavMusic.ini")  # from "new TavMusic.ini.default\n"
elif scenario == "escape":
    outside = os.path.join(root, "outside")
    write(os.path.join(outside, "secret.txt"), b"outside secret\n")
    write(os.path.join(outside, "etc/x"), b"outside x\n")
    write(os.path.join(outside, "evil.txt"), b"outside evil\n")
    # Looked up only: a name that leaves the folder is never a target.
    manifest.append(("..\\..\\etc\\x", crc(b"escaped\n")))
    os.makedirs(update, exist_ok=True)
    os.symlink(os.path.join(outside, "secret.txt"), os.path.join(update, "link.txt"))
    manifest.append(("link.txt", crc(b"outside secret\n")))
    installed("a.txt", b"old a\n")
    offered("a.txt", b"new a\n")
    os.symlink(outside, os.path.join(install, "linked"))
    os.symlink(outside, os.path.join(expect, "linked"))
    offered("linked/evil.txt", b"replaced through a link\n")
    os.symlink(outside, os.path.join(install, "backup"))
else:
    sys.exit("unknown scenario " + scenario)
write_manifest()
