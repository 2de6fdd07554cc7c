// What each encoder stores, judged by the colours a viewer would show.
#include "shrink/picture/encoders.h"

#include <gtest/gtest.h>
#ifdef TRAVIK_HAVE_LCMS2
#include <lcms2.h>
#endif

#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <vips/vips8>

#include "shrink/picture/image.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"

namespace travik {
namespace {

using testing::ScratchDir;
using testing::write_bytes;
using vips::VImage;

constexpr const char* ENCODER_TARGETS[] = {"a.jpg", "a.png", "a.tif", "a.webp"};

// An image of width x height in one colour per column band: left quarter the first colour, the
// rest the second. Values are in 0..255 and scaled to the format's range.
VImage two_patches(int width, int height, const std::vector<double>& left,
                   const std::vector<double>& right) {
    const VImage x = VImage::xyz(width, height).extract_band(0);
    const VImage mask = x < (width / 4);
    return mask.ifthenelse(left, VImage::black(width, height).new_from_image(right))
        .cast(VIPS_FORMAT_UCHAR);
}

// The picture as a viewer shows it over white, as 0..255 per colour band at (x, y).
std::vector<double> seen_over_white(const fs::path& path, int x, int y) {
    VImage image = VImage::new_from_file(path_to_utf8(path).c_str());
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB &&
        image.interpretation() != VIPS_INTERPRETATION_B_W) {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    const double scale = image.format() == VIPS_FORMAT_USHORT ? 257.0 : 1.0;
    std::vector<double> pixel = image.getpoint(x, y);
    for (double& v : pixel) {
        v /= scale;
    }
    const bool alpha = pixel.size() == 2 || pixel.size() == 4;
    const double a = alpha ? pixel.back() / 255.0 : 1.0;
    if (alpha) {
        pixel.pop_back();
    }
    for (double& v : pixel) {
        v = v * a + 255.0 * (1.0 - a);
    }
    if (pixel.size() == 1) {
        pixel = {pixel[0], pixel[0], pixel[0]};
    }
    return pixel;
}

void expect_near(const std::vector<double>& actual, const std::vector<double>& expected,
                 double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "band " << i;
    }
}

TEST(encoders, transparency_shows_white_at_every_depth_into_every_encoder) {
    struct Source {
        const char* name;
        bool grey;
        bool deep;
    };
    const Source sources[] = {{"8-bit colour", false, false},
                              {"16-bit colour", false, true},
                              {"8-bit grey", true, false},
                              {"16-bit grey", true, true}};
    for (const Source& s : sources) {
        // Black under full transparency on the left; an opaque colour on the right.
        const std::vector<double> hidden =
            s.grey ? std::vector<double>{0, 0} : std::vector<double>{0, 0, 0, 0};
        const std::vector<double> shown =
            s.grey ? std::vector<double>{90, 255} : std::vector<double>{40, 120, 200, 255};
        VImage source = two_patches(400, 300, hidden, shown);
        source = source.copy(VImage::option()->set(
            "interpretation", s.grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB));
        if (s.deep) {
            source = (source.cast(VIPS_FORMAT_USHORT) * 257)
                         .cast(VIPS_FORMAT_USHORT)
                         .copy(VImage::option()->set(
                             "interpretation",
                             s.grey ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16));
        }
        const std::string png = testing::encode_image(source, ".png[compression=0]");
        const std::vector<double> colour =
            s.grey ? std::vector<double>{90, 90, 90} : std::vector<double>{40, 120, 200};
        for (const char* target : ENCODER_TARGETS) {
            SCOPED_TRACE(std::string(s.name) + " into " + target);
            ScratchDir dir;
            const fs::path path = dir / target;
            write_bytes(path, png);
            const ImageResult result = resize_one_image(path, 200, 200);
            ASSERT_EQ(result.status, "resized") << result.error;
            expect_near(seen_over_white(path, 10, 75), {255, 255, 255}, 3.0);
            expect_near(seen_over_white(path, 150, 75), colour, 4.0);
        }
        SCOPED_TRACE(std::string(s.name) + " into BMP");
        ScratchDir dir;
        write_bytes(dir / "a.bmp", png);
        // Qt's BMP writer would drop the alpha channel and show what transparency hid.
        const ImageResult bmp = resize_one_image(dir / "a.bmp", 200, 200);
        EXPECT_EQ(bmp.status, "failed");
        EXPECT_NE(bmp.error.find("BMP"), std::string::npos) << bmp.error;
    }
}

// sRGB (0..255) to CIE L*a*b* under D65, from the published formulas, not from libvips.
std::array<double, 3> srgb_to_lab(const std::array<double, 3>& rgb) {
    double linear[3];
    for (int i = 0; i < 3; ++i) {
        const double c = rgb[static_cast<std::size_t>(i)] / 255.0;
        linear[i] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
    const double x = (0.4124 * linear[0] + 0.3576 * linear[1] + 0.1805 * linear[2]) / 0.95047;
    const double y = 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2];
    const double z = (0.0193 * linear[0] + 0.1192 * linear[1] + 0.9505 * linear[2]) / 1.08883;
    auto f = [](double t) {
        return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0;
    };
    return {116.0 * f(y) - 16.0, 500.0 * (f(x) - f(y)), 200.0 * (f(y) - f(z))};
}

TEST(encoders, lab_tiff_keeps_its_colours_in_every_encoder) {
    // The colours seen coming out black and yellow-brown when Lab bands were taken for RGBA.
    const std::array<double, 3> blue = {0, 53, 245};
    const std::array<double, 3> green = {16, 238, 47};
    const std::array<double, 3> lab_blue = srgb_to_lab(blue);
    const std::array<double, 3> lab_green = srgb_to_lab(green);
    const VImage x = VImage::xyz(400, 300).extract_band(0);
    const VImage lab =
        (x < 100)
            .ifthenelse(
                std::vector<double>(lab_blue.begin(), lab_blue.end()),
                VImage::black(400, 300, VImage::option()->set("bands", 3))
                    .cast(VIPS_FORMAT_FLOAT)
                    .new_from_image(std::vector<double>(lab_green.begin(), lab_green.end())))
            .cast(VIPS_FORMAT_FLOAT)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_LAB));
    // 8-bit CIELAB, which libvips 8.14 opens as packed Lab and 8.18 (the Windows build's)
    // refuses: resized on every system all the same.
    const std::string tiff = testing::encode_image(lab.Lab2LabQ(), ".tif");
    for (const char* target : ENCODER_TARGETS) {
        SCOPED_TRACE(target);
        ScratchDir dir;
        const fs::path path = dir / target;
        write_bytes(path, tiff);
        const ImageResult result = resize_one_image(path, 200, 200);
        ASSERT_EQ(result.status, "resized") << result.error;
        // Published sRGB matrices differ in their last digits, which shows most in a channel
        // near black (the green's red: 5 instead of 16); the fault was off by 40 to 220.
        expect_near(seen_over_white(path, 10, 75), {blue[0], blue[1], blue[2]}, 12.0);
        expect_near(seen_over_white(path, 150, 75), {green[0], green[1], green[2]}, 12.0);
    }
}

#ifdef TRAVIK_HAVE_LCMS2
// The sRGB that Little CMS makes of one CMYK pixel through the given profile.
std::vector<double> lcms_cmyk_to_srgb(const void* profile, std::size_t length,
                                      const std::vector<double>& cmyk,
                                      cmsUInt32Number intent = INTENT_RELATIVE_COLORIMETRIC) {
    cmsHPROFILE in = cmsOpenProfileFromMem(profile, static_cast<cmsUInt32Number>(length));
    cmsHPROFILE out = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform = cmsCreateTransform(in, TYPE_CMYK_8, out, TYPE_RGB_8, intent, 0);
    unsigned char ink[4];
    for (std::size_t i = 0; i < 4; ++i) {
        ink[i] = static_cast<unsigned char>(std::lround(cmyk[i]));
    }
    unsigned char rgb[3] = {};
    cmsDoTransform(transform, ink, rgb, 1);
    cmsDeleteTransform(transform);
    cmsCloseProfile(in);
    cmsCloseProfile(out);
    return {double(rgb[0]), double(rgb[1]), double(rgb[2])};
}

TEST(encoders, cmyk_and_grey_keep_their_colours_in_every_encoder) {
    // libvips' own CMYK profile, taken from a picture it converted.
    const VImage marked =
        VImage::black(8, 8, VImage::option()->set("bands", 3))
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
            .icc_transform("cmyk");
    std::size_t length = 0;
    const void* profile = marked.get_blob(VIPS_META_ICC_NAME, &length);
    const std::string profile_bytes(static_cast<const char*>(profile), length);

    const std::vector<double> left_ink = {10, 200, 240, 20};  // a warm red
    const std::vector<double> right_ink = {220, 60, 10, 30};  // a blue
    VImage cmyk = two_patches(400, 300, left_ink, right_ink)
                      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
    struct Source {
        const char* name;
        std::string bytes;
        std::vector<double> left, right;  // what Little CMS or plain arithmetic shows
    };
    VImage tagged = cmyk.copy();
    vips_image_set_blob_copy(tagged.get_image(), VIPS_META_ICC_NAME, profile_bytes.data(),
                             profile_bytes.size());
    const VImage grey = two_patches(400, 300, {30}, {200})
                            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W));
    const std::vector<Source> sources = {
        {"CMYK without a profile", testing::encode_image(cmyk, ".tif"),
         lcms_cmyk_to_srgb(profile_bytes.data(), length, left_ink),
         lcms_cmyk_to_srgb(profile_bytes.data(), length, right_ink)},
        {"CMYK with a profile", testing::encode_image(tagged, ".tif"),
         lcms_cmyk_to_srgb(profile_bytes.data(), length, left_ink),
         lcms_cmyk_to_srgb(profile_bytes.data(), length, right_ink)},
        {"grey", testing::encode_image(grey, ".png"), {30, 30, 30}, {200, 200, 200}},
    };
    for (const Source& s : sources) {
        for (const char* target : {"a.jpg", "a.png", "a.webp"}) {
            SCOPED_TRACE(std::string(s.name) + " into " + target);
            ScratchDir dir;
            const fs::path path = dir / target;
            write_bytes(path, s.bytes);
            const ImageResult result = resize_one_image(path, 200, 200);
            ASSERT_EQ(result.status, "resized") << result.error;
            expect_near(seen_over_white(path, 10, 75), s.left, 6.0);
            expect_near(seen_over_white(path, 150, 75), s.right, 6.0);
        }
    }
    // TIFF stores CMYK as it is.
    ScratchDir dir;
    write_bytes(dir / "a.tif", testing::encode_image(cmyk, ".tif"));
    ASSERT_EQ(resize_one_image(dir / "a.tif", 200, 200).status, "resized");
    const VImage kept = VImage::new_from_file(path_to_utf8(dir / "a.tif").c_str());
    EXPECT_EQ(kept.interpretation(), VIPS_INTERPRETATION_CMYK);
    expect_near(kept.getpoint(150, 75), right_ink, 2.0);
}

// Inks to colours unlike any press: cyan turns pink and yellow turns blue, so that a picture
// read through another profile shows it at once.
cmsInt32Number unusual_inks(const cmsUInt16Number in[], cmsUInt16Number out[], void*) {
    const double c = in[0] / 65535.0;
    const double m = in[1] / 65535.0;
    const double y = in[2] / 65535.0;
    const double k = in[3] / 65535.0;
    const cmsCIELab lab = {90.0 - 45.0 * k - 15.0 * (c + m + y) / 3.0, 35.0 * (c - m),
                           35.0 * (m - y)};
    cmsFloat2LabEncoded(out, &lab);
    return TRUE;
}

// A CMYK output profile whose only device-to-colour table is the perceptual one (A2B0), as some
// printing profiles have.
std::string perceptual_only_profile() {
    cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
    cmsSetProfileVersion(profile, 4.3);
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsSetHeaderRenderingIntent(profile, INTENT_PERCEPTUAL);
    cmsPipeline* a2b0 = cmsPipelineAlloc(nullptr, 4, 3);
    cmsStage* table = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
    cmsStageSampleCLut16bit(table, unusual_inks, nullptr, 0);
    // Version 4 stores the table between curves; identity ones here.
    cmsPipelineInsertStage(a2b0, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
    cmsPipelineInsertStage(a2b0, cmsAT_END, table);
    cmsPipelineInsertStage(a2b0, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsWriteTag(profile, cmsSigAToB0Tag, a2b0);
    cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
    cmsUInt32Number length = 0;
    cmsSaveProfileToMem(profile, nullptr, &length);
    std::string bytes(length, '\0');
    cmsSaveProfileToMem(profile, bytes.data(), &length);
    cmsPipelineFree(a2b0);
    cmsCloseProfile(profile);
    return bytes;
}

// Regression: libvips refused such a profile for the relative intent it asks for by default
// and read the inks through its own press profile instead (Delta E 16 to 96, logged [OK]).
TEST(encoders, a_cmyk_profile_without_relative_tables_is_read_with_an_intent_it_has) {
    const std::string profile = perceptual_only_profile();
    {
        cmsHPROFILE check = cmsOpenProfileFromMem(profile.data(),
                                                  static_cast<cmsUInt32Number>(profile.size()));
        ASSERT_NE(check, nullptr);
        ASSERT_FALSE(cmsIsIntentSupported(check, INTENT_RELATIVE_COLORIMETRIC, LCMS_USED_AS_INPUT));
        ASSERT_TRUE(cmsIsIntentSupported(check, INTENT_PERCEPTUAL, LCMS_USED_AS_INPUT));
        cmsCloseProfile(check);
    }
    const std::vector<std::vector<double>> inks = {
        {200, 20, 30, 10},  // mostly cyan
        {20, 180, 40, 0},   // mostly magenta
        {10, 30, 220, 20},  // mostly yellow
        {60, 60, 60, 120},  // a dark grey
    };
    for (const std::vector<double>& ink : inks) {
        SCOPED_TRACE("inks " + std::to_string(ink[0]) + " " + std::to_string(ink[1]) + " " +
                     std::to_string(ink[2]) + " " + std::to_string(ink[3]));
        VImage cmyk = VImage::black(400, 300, VImage::option()->set("bands", 4))
                          .new_from_image(ink)
                          .cast(VIPS_FORMAT_UCHAR)
                          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
        vips_image_set_blob_copy(cmyk.get_image(), VIPS_META_ICC_NAME, profile.data(),
                                 profile.size());
        const std::vector<double> meant =
            lcms_cmyk_to_srgb(profile.data(), profile.size(), ink, INTENT_PERCEPTUAL);
        for (const char* target : {"a.jpg", "a.png"}) {
            SCOPED_TRACE(target);
            ScratchDir dir;
            const fs::path path = dir / target;
            write_bytes(path, testing::encode_image(cmyk, ".jpg[Q=100]"));
            const ImageResult result = resize_one_image(path, 200, 200);
            ASSERT_EQ(result.status, "resized") << result.error;

            const VImage written = VImage::new_from_file(path_to_utf8(path).c_str());
            ASSERT_EQ(written.interpretation(), VIPS_INTERPRETATION_sRGB);
            const std::vector<double> seen = written.getpoint(100, 75);
            const std::array<double, 3> seen_lab = srgb_to_lab({seen[0], seen[1], seen[2]});
            const std::array<double, 3> meant_lab = srgb_to_lab({meant[0], meant[1], meant[2]});
            const double delta_e = std::hypot(seen_lab[0] - meant_lab[0],
                                              seen_lab[1] - meant_lab[1],
                                              seen_lab[2] - meant_lab[2]);
            std::printf("[ colour   ] %s: Delta E %.2f\n", target, delta_e);
            EXPECT_LT(delta_e, 3.0);
        }
    }
}

#endif  // TRAVIK_HAVE_LCMS2

}  // namespace
}  // namespace travik
