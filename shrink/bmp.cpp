/*
 * Reads and writes BMP files through Qt and exchanges the pixels with libvips. read_bmp_header
 * gives the size without decoding, decode_bmp decodes into a QImage that BmpPixels keeps alive,
 * and bmp_image presents that memory as a VImage, so decoding has to come first. write_bmp goes
 * the other way. Failures that the code detects are thrown as ImageError.
 */
#include "shrink/bmp.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QString>

#include "shrink/errors.h"
#include "shrink/platform.h"

namespace travik {

namespace {

QString qt_path(const fs::path& path) {
    return QString::fromStdString(path_to_utf8(path));
}

// The reader is forced to BMP: Qt never guesses another format from the content.
void open_reader(QImageReader& reader, const fs::path& path) {
    reader.setFileName(qt_path(path));
    reader.setFormat("bmp");
    reader.setDecideFormatFromContent(false);
}

ImageError reader_error(const QImageReader& reader) {
    const std::string text = reader.errorString().toStdString();
    return ImageError(ImageErrorKind::io, text.empty() ? "cannot read the BMP picture" : text);
}

}  // namespace

bool is_bmp_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char signature[2] = {};
    if (!in) {
        throw ImageError(ImageErrorKind::io, "cannot open the file for reading");
    }
    in.read(signature, 2);
    // A file shorter than two bytes gives false; only one that cannot be opened throws.
    return in.gcount() == 2 && signature[0] == 'B' && signature[1] == 'M';
}

BmpPixels read_bmp_header(const fs::path& path) {
    QImageReader reader;
    open_reader(reader, path);
    if (!reader.canRead()) {
        throw reader_error(reader);
    }
    // Qt reports top-down BMPs with a negative height, and an unreadable header as -1 x -1.
    const QSize size = reader.size();
    if (size.width() <= 0 || size.height() == 0) {
        throw ImageError(ImageErrorKind::invalid_value, "cannot read the BMP header");
    }
    BmpPixels bmp;
    bmp.found = true;
    // Widened before abs, so that even the smallest int has a positive counterpart; a height of
    // -480 gives 480.
    bmp.width = std::abs(static_cast<std::int64_t>(size.width()));
    bmp.height = std::abs(static_cast<std::int64_t>(size.height()));
    return bmp;
}

void decode_bmp(const fs::path& path, BmpPixels& bmp) {
    QImageReader reader;
    open_reader(reader, path);
    auto image = std::make_shared<QImage>();
    if (!reader.read(image.get())) {
        throw reader_error(reader);
    }
    bmp.alpha = image->hasAlphaChannel();
    // Four bytes a pixel keeps every row contiguous, so libvips can read the pixels in place.
    image->convertTo(bmp.alpha ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888);
    if (image->isNull() || image->bytesPerLine() != image->width() * 4) {
        throw ImageError(ImageErrorKind::io, "cannot convert the BMP pixels");
    }
    bmp.width = image->width();
    bmp.height = image->height();
    // data points into the image's own buffer, so it is taken after the conversion, which may
    // allocate a new one; owner then keeps that buffer alive.
    bmp.data = image->bits();
    bmp.owner = image;
}

vips::VImage bmp_image(const BmpPixels& bmp) {
    // libvips does not copy this memory: the pixels must outlive the returned image and whatever
    // is computed from it.
    vips::VImage image = vips::VImage::new_from_memory(
        bmp.data, static_cast<std::size_t>(bmp.width * bmp.height * 4), static_cast<int>(bmp.width),
        static_cast<int>(bmp.height), 4, VIPS_FORMAT_UCHAR);
    if (!bmp.alpha) {
        // Without alpha the fourth byte of RGBX is only filler; taking three bands from band 0
        // drops it.
        image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    }
    return image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

void write_bmp(const vips::VImage& image, const fs::path& path) {
    if (image.format() != VIPS_FORMAT_UCHAR || image.bands() > 4 ||
        image.interpretation() == VIPS_INTERPRETATION_CMYK) {
        throw ImageError(ImageErrorKind::invalid_value,
                         "BMP stores only 8-bit grey, RGB and RGBA pixels");
    }
    // Qt writes BMP without an alpha channel; transparent areas would turn into whatever colour
    // they hide.
    if (image.bands() == 2 || image.bands() == 4) {
        throw ImageError(ImageErrorKind::invalid_value,
                         "the BMP encoder cannot store transparency");
    }
    // libvips computes lazily; copy_memory runs the pipeline and lays the rows out without gaps.
    const vips::VImage pixels = image.copy_memory();
    const int width = pixels.width();
    const int bands = pixels.bands();
    const QImage::Format format =
        bands == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888;
    // The row length is given because Qt would otherwise expect rows padded to four bytes: 5 RGB
    // pixels take 15 bytes here, not 16. The QImage only borrows the memory, so pixels must live
    // until the write is over.
    const QImage wrapped(static_cast<const uchar*>(pixels.data()), width, pixels.height(),
                         static_cast<qsizetype>(width) * bands, format);
    QImageWriter writer(qt_path(path), "bmp");
    if (!writer.write(wrapped)) {
        const std::string text = writer.errorString().toStdString();
        throw ImageError(ImageErrorKind::io, text.empty() ? "cannot write the BMP picture" : text);
    }
}

}  // namespace travik
