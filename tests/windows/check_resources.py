#!/usr/bin/env python3
"""check_resources.py PROGRAM: checks what a built quenmark.exe carries for Windows.

Reads the PE file itself (no Windows needed): a GUI program; the icon group 101 with the leaf
mark at 16, 24, 32, 48, 64, 128 and 256 pixels, each image present; the manifest (resource 1)
running as the invoker, per-monitor DPI aware (v2, with the older fallback) and declaring
Windows 10; and the version block (1.0.3.3, "1.0.3+3", the names). Prints each finding and
exits 1 on the first failure, 77 (skipped) when the program is not built.
"""
import struct
import sys

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
GUI_SUBSYSTEM = 2


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)
    print("ok:", message)


class Pe:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            fail("not a PE file")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            fail("no PE signature")
        sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        if magic != 0x20B:
            fail("not a 64-bit program (optional header magic %#x)" % magic)
        self.subsystem = struct.unpack_from("<H", data, optional + 68)[0]
        # The data directories of PE32+ start at 112; the resources are the third.
        self.resource_rva = struct.unpack_from("<I", data, optional + 112 + 2 * 8)[0]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            vsize, rva, raw_size, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            self.sections.append((rva, max(vsize, raw_size), raw))

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        fail("address %#x lies in no section" % rva)

    def resources(self):
        """{(type, id): [(language, bytes)]} for the numbered types and ids."""
        if self.resource_rva == 0:
            fail("no resources")
        base = self.offset(self.resource_rva)
        out = {}

        def entries(at):
            named, numbered = struct.unpack_from("<HH", self.data, base + at + 12)
            for i in range(named + numbered):
                name, target = struct.unpack_from("<II", self.data, base + at + 16 + 8 * i)
                yield name, target

        for type_id, type_dir in entries(0):
            for name, name_dir in entries(type_dir & 0x7FFFFFFF):
                for language, leaf in entries(name_dir & 0x7FFFFFFF):
                    rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    start = self.offset(rva)
                    out.setdefault((type_id, name), []).append(
                        (language, self.data[start:start + size]))
        return out


def version_block(data, at=0):
    """One node of a version resource: (key, value bytes, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    cursor = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[cursor:cursor + value_size]
    cursor = (cursor + value_size + 3) & ~3
    children = []
    while cursor < end:
        child, child_end = version_block(data, cursor)
        children.append(child)
        cursor = (child_end + 3) & ~3
    return (key, value, children), end


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    try:
        data = open(sys.argv[1], "rb").read()
    except FileNotFoundError:
        print("SKIPPED:", sys.argv[1], "is not built (cmake --preset windows && cmake --build "
              "build/windows --target quenmark)")
        return 77
    pe = Pe(data)
    check(pe.subsystem == GUI_SUBSYSTEM, "a GUI program (subsystem %d)" % pe.subsystem)
    resources = pe.resources()

    group = resources.get((RT_GROUP_ICON, 101))
    check(group is not None and len(group) == 1, "one icon group 101")
    header = group[0][1]
    _, kind, count = struct.unpack_from("<HHH", header, 0)
    check(kind == 1, "the group holds icons")
    sizes = []
    for i in range(count):
        width, height, _, _, _, bits, size, image = struct.unpack_from("<BBBBHHIH", header,
                                                                        6 + 14 * i)
        width, height = width or 256, height or 256
        images = resources.get((RT_ICON, image))
        check(images is not None and len(images[0][1]) == size,
              "the %dx%d image (%d bits) is icon %d of %d bytes" % (width, height, bits, image,
                                                                   size))
        check(width == height, "%dx%d is square" % (width, height))
        sizes.append(width)
    check(sorted(sizes) == [16, 24, 32, 48, 64, 128, 256],
          "the icon sizes are 16, 24, 32, 48, 64, 128 and 256 (%s)" % sizes)

    manifest = resources.get((RT_MANIFEST, 1))
    check(manifest is not None, "a manifest as resource 1")
    text = manifest[0][1].decode("utf-8")
    for needle, what in [
        ('level="asInvoker"', "runs with the invoker's rights"),
        (">PerMonitorV2<", "per-monitor DPI aware, version 2"),
        (">true/pm<", "per-monitor DPI aware on systems before version 2"),
        ("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "declares Windows 10"),
    ]:
        check(needle in text, "the manifest %s" % what)

    version = resources.get((RT_VERSION, 1))
    check(version is not None, "a version block")
    (key, fixed, children), _ = version_block(version[0][1])
    check(key == "VS_VERSION_INFO", "the version block's key")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    check(signature == 0xFEEF04BD, "the fixed version information")

    def dotted(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    check(dotted(file_ms, file_ls) == "1.0.3.3", "file version 1.0.3.3")
    check(dotted(product_ms, product_ls) == "1.0.3.3", "product version 1.0.3.3")
    strings = {}
    for child_key, _, tables in children:
        if child_key != "StringFileInfo":
            continue
        for _, _, values in tables:
            for name, value, _ in values:
                strings[name] = value.decode("utf-16-le").rstrip("\0")
    expected = {
        "FileVersion": "1.0.3+3",
        "ProductVersion": "1.0.3+3",
        "ProductName": "quenmark",
        "InternalName": "quenmark",
        "FileDescription": "quenmark",
        "OriginalFilename": "quenmark.exe",
    }
    for name, value in expected.items():
        check(strings.get(name) == value, '%s is "%s" (%r)' % (name, value, strings.get(name)))
    for name in ("CompanyName", "LegalCopyright"):
        check(bool(strings.get(name)), "%s is given" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
