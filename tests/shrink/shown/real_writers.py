#!/usr/bin/env python3
"""Workbooks written by XlsxWriter and openpyxl, and one re-saved by LibreOffice, read back by
shown_probe: every picture must come back at the size its writer was asked for (within the
margin the reader allows), or be left to the box where it has no size.

usage: real_writers.py SHOWN_PROBE SCRATCH_FOLDER"""
import os
import shutil
import struct
import subprocess
import sys
import zlib

EMU_PER_PIXEL = 9525  # at 96 pixels per inch, as both writers reckon


def png(path, width, height):
    raw = b"".join(b"\x00" + bytes((x * 7 + y * 3) % 256 for x in range(width * 3))
                   for y in range(height))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                  + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def xlsxwriter_book(folder, pictures):
    import xlsxwriter
    path = os.path.join(folder, "xlsxwriter.xlsx")
    book = xlsxwriter.Workbook(path)
    sheet = book.add_worksheet()
    sheet.set_column("B:B", 30)
    sheet.set_row(1, 45)
    # Over a wide column and a tall row, scaled.
    sheet.insert_image("B2", pictures["a.png"], {"x_scale": 0.5, "y_scale": 0.25})
    # Not moved or sized with the cells.
    sheet.insert_image("E8", pictures["b.png"], {"x_scale": 0.3, "y_scale": 0.3, "object_position": 3})
    # A header picture (VML).
    sheet.set_header("&L&G", {"image_left": pictures["c.png"]})
    book.close()
    return path, {"image1.png": (200, 75), "image2.png": (240, 180), "image3.png": (120, 40)}


def openpyxl_book(folder, pictures):
    from openpyxl import Workbook
    from openpyxl.drawing.image import Image
    path = os.path.join(folder, "openpyxl.xlsx")
    book = Workbook()
    sheet = book.active
    first = Image(pictures["a.png"])
    first.width, first.height = 300, 150
    sheet.add_image(first, "C3")
    second = Image(pictures["b.png"])
    second.width, second.height = 64, 48
    sheet.add_image(second, "H20")
    book.save(path)
    return path, {"image1.png": (300, 150), "image2.png": (64, 48)}


def libreoffice_copy(folder, source):
    out = os.path.join(folder, "libreoffice")
    os.makedirs(out, exist_ok=True)
    profile = "file://" + os.path.join(folder, "lo-profile")
    subprocess.run(["libreoffice", "-env:UserInstallation=" + profile, "--headless",
                    "--convert-to", "xlsx", "--outdir", out, source],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=180)
    return os.path.join(out, os.path.basename(source))


def probe(tool, workbook):
    lines = subprocess.run([tool, workbook], check=True, capture_output=True, text=True).stdout
    out = {}
    for line in lines.splitlines():
        name, status, width, height = line.split()
        out[name] = (status, int(width), int(height))
    return out


def check(label, found, asked, by_size=False, upper=1.12):
    """asked: name -> pixels; by_size matches pictures by their size order where a writer
    renames them; upper is how much larger than asked a size may be read."""
    problems = []
    print(f"{label}:")
    if by_size:
        asked = dict(zip(sorted(found, key=lambda n: found[n][1]), sorted(asked.values())))
    for name, (width, height) in sorted(asked.items()):
        status, got_w, got_h = found.get(name, ("missing", 0, 0))
        want_w, want_h = width * EMU_PER_PIXEL, height * EMU_PER_PIXEL
        ok = (status == "shown" and 0.98 * want_w <= got_w <= upper * want_w
              and 0.98 * want_h <= got_h <= upper * want_h)
        print(f"  {name}: asked {want_w} x {want_h} EMU, read {status} {got_w} x {got_h}"
              f" ({got_w / want_w:.3f}, {got_h / want_h:.3f}) {'ok' if ok else 'WRONG'}")
        if not ok:
            problems.append(f"{label} {name}")
    return problems


def main():
    tool, folder = sys.argv[1], sys.argv[2]
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    pictures = {}
    for name, (w, h) in {"a.png": (400, 300), "b.png": (800, 600), "c.png": (120, 40)}.items():
        pictures[name] = os.path.join(folder, name)
        png(pictures[name], w, h)
    problems = []
    written, asked = xlsxwriter_book(folder, pictures)
    problems += check("XlsxWriter", probe(tool, written), asked)
    resaved = libreoffice_copy(folder, written)
    # LibreOffice names the pictures its own way; they are told apart by size. It drops the
    # header picture, and it widens the picture that does not move with the cells to its own
    # column widths (its a:ext says so): never smaller than asked, at most a fifth larger.
    found = probe(tool, resaved)
    problems += check("XlsxWriter re-saved by LibreOffice", found,
                      {k: v for k, v in asked.items() if k != "image3.png"} if len(found) < 3 else asked,
                      by_size=True, upper=1.25)
    written, asked = openpyxl_book(folder, pictures)
    problems += check("openpyxl", probe(tool, written), asked)
    if problems:
        print("sizes not as asked: " + ", ".join(problems))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
