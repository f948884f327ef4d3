#!/usr/bin/env python3
"""Writes a ZIP archive with Python's zipfile, for tests that need archives
made by a real writer.

usage: make_zip.py OUT [--fill COUNT] [NAME METHOD MODE TEXT]...
  --fill  first COUNT empty stored regular files, "fill/0" to "fill/COUNT-1"
          (zipfile adds its ZIP64 records on its own when the count needs them)
  METHOD  stored, deflated or bzip2
  MODE    octal Unix mode (type bits included), or "none" for a member made
          on a system that records no Unix mode
"""
import sys
import zipfile

METHODS = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED, "bzip2": zipfile.ZIP_BZIP2}
DATE = (2020, 1, 1, 0, 0, 0)


def main(out, fields):
    fill = 0
    if fields[:1] == ["--fill"]:
        fill, fields = int(fields[1]), fields[2:]
    if len(fields) % 4:
        sys.exit("members need NAME METHOD MODE TEXT")
    with zipfile.ZipFile(out, "w") as archive:
        for i in range(fill):
            info = zipfile.ZipInfo("fill/%d" % i, date_time=DATE)
            info.create_system = 3
            info.external_attr = 0o100644 << 16
            archive.writestr(info, b"")
        for i in range(0, len(fields), 4):
            name, method, mode, text = fields[i:i + 4]
            info = zipfile.ZipInfo(name, date_time=DATE)
            info.compress_type = METHODS[method]
            if mode == "none":
                info.create_system = 0
                info.external_attr = 0x20  # DOS archive bit only
            else:
                info.create_system = 3
                info.external_attr = int(mode, 8) << 16
            archive.writestr(info, text.encode())


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
