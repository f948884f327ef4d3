#!/usr/bin/env python3
"""Writes a ZIP archive with Python's zipfile, for tests that need archives
made by a real writer.

usage: make_zip.py OUT [NAME METHOD MODE TEXT]...
  METHOD  stored, deflated or bzip2
  MODE    octal Unix mode (type bits included), or "none" for a member made
          on a system that records no Unix mode
"""
import sys
import zipfile

METHODS = {"stored": zipfile.ZIP_STORED, "deflated": zipfile.ZIP_DEFLATED, "bzip2": zipfile.ZIP_BZIP2}


def main(out, fields):
    if len(fields) % 4:
        sys.exit("members need NAME METHOD MODE TEXT")
    with zipfile.ZipFile(out, "w") as archive:
        for i in range(0, len(fields), 4):
            name, method, mode, text = fields[i:i + 4]
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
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
