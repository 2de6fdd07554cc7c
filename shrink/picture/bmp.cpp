#include "shrink/picture/bmp.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QString>
#include <QtGlobal>

#include "shrink/errors.h"
#include "shrink/picture/image.h"

namespace travik {

namespace {

QString qt_path(const fs::path& path) {
    // char8_t keeps the name UTF-8 on Windows too, where a char path would use the ANSI code page.
    const std::u8string name = path.u8string();
    return QString::fromUtf8(reinterpret_cast<const char*>(name.data()),
                             static_cast<qsizetype>(name.size()));
}

// Qt's reader refuses to allocate more than 128 MB by default, about 33.5 megapixels at four
// bytes a pixel; the program's own rule allows MAX_DECODED_PIXELS, which is checked before any
// BMP is decoded.
constexpr int READER_ALLOCATION_LIMIT_MB =
    static_cast<int>((MAX_DECODED_PIXELS * 4 + (1 << 20) - 1) >> 20);

// Qt gives the reason of a refused read only as a warning, with a bare "Unable to read image
// data" from the reader. Warnings raised on a thread while it reads a BMP are kept for that
// picture's message; all others go where they always went.
thread_local std::string* captured_warnings = nullptr;
QtMessageHandler earlier_handler = nullptr;

void capture_warnings(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (captured_warnings != nullptr) {
        if (!captured_warnings->empty()) {
            *captured_warnings += "; ";
        }
        *captured_warnings += text.toStdString();
    } else if (earlier_handler != nullptr) {
        earlier_handler(type, context, text);
    }
}

void prepare_qt_reader() {
    static const bool prepared = [] {
        QImageReader::setAllocationLimit(READER_ALLOCATION_LIMIT_MB);
        earlier_handler = qInstallMessageHandler(capture_warnings);
        return true;
    }();
    (void)prepared;
}

// Keeps Qt's warnings for the current thread while it lives.
class WarningCapture {
  public:
    WarningCapture() : outer_(captured_warnings) { captured_warnings = &text_; }
    ~WarningCapture() { captured_warnings = outer_; }
    WarningCapture(const WarningCapture&) = delete;
    WarningCapture& operator=(const WarningCapture&) = delete;
    const std::string& text() const { return text_; }

  private:
    std::string text_;
    std::string* outer_;
};

// The reader is forced to BMP: Qt never guesses another format from the content.
void open_reader(QImageReader& reader, const fs::path& path) {
    prepare_qt_reader();
    reader.setFileName(qt_path(path));
    reader.setFormat("bmp");
    reader.setDecideFormatFromContent(false);
}

ImageError reader_error(const QImageReader& reader, const std::string& warnings = {}) {
    std::string text = reader.errorString().toStdString();
    if (!warnings.empty()) {
        text = text.empty() ? warnings : text + ": " + warnings;
    }
    return ImageError(ImageErrorKind::io, text.empty() ? "cannot read the BMP picture" : text);
}

std::uint32_t little_endian(const unsigned char* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// Qt's reader fills the rows a truncated file lacks instead of failing, so half a picture would
// come back whole with the rest blank. For uncompressed BMPs the header says exactly how many
// bytes the rows take: refuse a file that holds fewer.
void check_pixel_rows_present(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[34] = {};
    in.read(reinterpret_cast<char*>(header), sizeof(header));
    if (in.gcount() < 26) {
        throw ImageError(ImageErrorKind::io, "truncated BMP header");
    }
    const std::uint64_t pixel_offset = little_endian(header + 10, 4);
    const std::uint32_t info_size = little_endian(header + 14, 4);
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t bits = 0;
    std::uint32_t compression = 0;
    if (info_size == 12) {  // OS/2 core header: 16-bit sizes, never compressed
        width = little_endian(header + 18, 2);
        height = little_endian(header + 20, 2);
        bits = little_endian(header + 24, 2);
    } else if (info_size >= 40 && in.gcount() == sizeof(header)) {
        const auto signed_width = static_cast<std::int32_t>(little_endian(header + 18, 4));
        const auto signed_height = static_cast<std::int32_t>(little_endian(header + 22, 4));
        width = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(signed_width)));
        height = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(signed_height)));
        bits = little_endian(header + 28, 2);
        compression = little_endian(header + 30, 4);
    } else {
        return;  // a header Qt may know better; it decides
    }
    constexpr std::uint32_t BI_RGB = 0;
    constexpr std::uint32_t BI_BITFIELDS = 3;
    constexpr std::uint32_t BI_ALPHABITFIELDS = 6;
    if (compression != BI_RGB && compression != BI_BITFIELDS && compression != BI_ALPHABITFIELDS) {
        return;  // run-length rows have no fixed length
    }
    const std::uint64_t row_bytes = (width * bits + 31) / 32 * 4;
    const std::uint64_t needed = pixel_offset + row_bytes * height;
    std::error_code ec;
    const std::uintmax_t actual = fs::file_size(path, ec);
    if (ec) {
        throw ImageError(ImageErrorKind::io, ec.message());
    }
    if (actual < needed) {
        throw ImageError(ImageErrorKind::io, "truncated BMP picture: its pixel rows need " +
                                                 std::to_string(needed) + " bytes, the file has " +
                                                 std::to_string(actual));
    }
}

}  // namespace

bool is_bmp_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    char signature[2] = {};
    if (!in) {
        throw ImageError(ImageErrorKind::io, "cannot open the file for reading");
    }
    in.read(signature, 2);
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
    bmp.width = std::abs(static_cast<std::int64_t>(size.width()));
    bmp.height = std::abs(static_cast<std::int64_t>(size.height()));
    return bmp;
}

void decode_bmp(const fs::path& path, BmpPixels& bmp) {
    check_pixel_rows_present(path);
    QImageReader reader;
    open_reader(reader, path);
    auto image = std::make_shared<QImage>();
    const WarningCapture warnings;
    if (!reader.read(image.get())) {
        throw reader_error(reader, warnings.text());
    }
    bmp.alpha = image->hasAlphaChannel();
    // Four bytes a pixel keeps every row contiguous, so libvips can read the pixels in place.
    image->convertTo(bmp.alpha ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888);
    if (image->isNull() || image->bytesPerLine() != image->width() * 4) {
        throw ImageError(ImageErrorKind::io, "cannot convert the BMP pixels");
    }
    bmp.width = image->width();
    bmp.height = image->height();
    bmp.data = image->bits();
    bmp.owner = image;
}

vips::VImage bmp_image(const BmpPixels& bmp) {
    vips::VImage image = vips::VImage::new_from_memory(
        bmp.data, static_cast<std::size_t>(bmp.width * bmp.height * 4), static_cast<int>(bmp.width),
        static_cast<int>(bmp.height), 4, VIPS_FORMAT_UCHAR);
    if (!bmp.alpha) {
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
    const vips::VImage pixels = image.copy_memory();
    const int width = pixels.width();
    const int bands = pixels.bands();
    const QImage::Format format = bands == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888;
    const QImage wrapped(static_cast<const uchar*>(pixels.data()), width, pixels.height(),
                         static_cast<qsizetype>(width) * bands, format);
    QImageWriter writer(qt_path(path), "bmp");
    if (!writer.write(wrapped)) {
        const std::string text = writer.errorString().toStdString();
        throw ImageError(ImageErrorKind::io, text.empty() ? "cannot write the BMP picture" : text);
    }
}

}  // namespace travik
