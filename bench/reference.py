#!/usr/bin/python3
"""The same job done the plain way, one thing after another on one core, for the speed benchmark
to measure Travik against: test and extract the workbook, downsize every picture of xl/media in
natural order (decode, upright, Lanczos, the same encoder settings, kept only when smaller), and
pack the folder again with Deflate level 9.

    reference.py INPUT OUTPUT MAX_WIDTH MAX_HEIGHT

Needs Python 3 and Pillow (Debian: python3-pil).
"""

import os
import re
import shutil
import sys
import tempfile
import zipfile

from PIL import Image, ImageOps

SUPPORTED = {".bmp", ".jpg", ".jpeg", ".png", ".tif", ".tiff", ".webp"}
QUALITY = 90


def natural_key(name):
    parts = re.split(r"(\d+)", name)
    return [int(p) if i % 2 else p.casefold() for i, p in enumerate(parts)]


def new_size(width, height, max_width, max_height):
    factor = min(max_width / width, max_height / height)
    return max(1, round(width * factor)), max(1, round(height * factor))


def save(image, path, ext):
    if ext in (".jpg", ".jpeg"):
        if image.mode in ("RGBA", "LA") or (image.mode == "P" and "transparency" in image.info):
            rgba = image.convert("RGBA")
            flat = Image.new("RGB", rgba.size, (255, 255, 255))
            flat.paste(rgba, mask=rgba.split()[3])
            image = flat
        elif image.mode != "RGB":
            image = image.convert("RGB")
        image.save(path, "JPEG", quality=QUALITY, subsampling=2, optimize=True)
    elif ext == ".png":
        image.save(path, "PNG", compress_level=9, optimize=True)
    elif ext in (".tif", ".tiff"):
        image.save(path, "TIFF", compression="tiff_lzw")
    elif ext == ".webp":
        image.save(path, "WEBP", quality=QUALITY, lossless=False, method=6)
    else:
        image.save(path, "BMP")


def resize_one(path, max_width, max_height):
    old_bytes = os.path.getsize(path)
    ext = os.path.splitext(path)[1].lower()
    with Image.open(path) as source:
        if source.width <= max_width and source.height <= max_height:
            return "skipped"
        upright = ImageOps.exif_transpose(source)
        upright.load()
        size = new_size(upright.width, upright.height, max_width, max_height)
        resized = upright.resize(size, Image.LANCZOS)
        stem, real_ext = os.path.splitext(path)
        temporary = stem + ".__resize_tmp__" + real_ext
        save(resized, temporary, ext)
    if os.path.getsize(temporary) >= old_bytes:
        os.remove(temporary)
        return "skipped"
    os.replace(temporary, path)
    return "resized"


def pack(folder, output):
    with zipfile.ZipFile(output + ".tmp", "w", zipfile.ZIP_DEFLATED, compresslevel=9,
                         allowZip64=True) as archive:
        for root, _, files in os.walk(folder):
            for name in files:
                full = os.path.join(root, name)
                archive.write(full, os.path.relpath(full, folder).replace(os.sep, "/"))
    with zipfile.ZipFile(output + ".tmp") as archive:
        bad = archive.testzip()
        if bad is not None:
            raise RuntimeError("Output archive test failed: " + bad)
    os.replace(output + ".tmp", output)


def main():
    source, output, max_width, max_height = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    folder = tempfile.mkdtemp(prefix="reference_")
    try:
        with zipfile.ZipFile(source) as archive:
            bad = archive.testzip()
            if bad is not None:
                raise RuntimeError("Input archive test failed: " + bad)
            archive.extractall(folder)
        media = os.path.join(folder, "xl", "media")
        names = sorted((n for n in os.listdir(media)
                        if os.path.splitext(n)[1].lower() in SUPPORTED
                        and os.path.isfile(os.path.join(media, n))), key=natural_key)
        counts = {"resized": 0, "skipped": 0, "failed": 0}
        for name in names:
            try:
                counts[resize_one(os.path.join(media, name), max_width, max_height)] += 1
            except (OSError, ValueError):
                counts["failed"] += 1
        pack(folder, output)
        print("resized {resized} skipped {skipped} failed {failed}".format(**counts))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
