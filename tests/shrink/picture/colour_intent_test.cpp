// CMYK pictures whose embedded profile carries tables for some rendering intents only.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <array>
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
using vips::VImage;

// Inks to colours unlike any press: cyan turns red and yellow turns blue, so that a picture read
// through another profile shows it at once.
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
    cmsMLU* description = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(description, "en", "US", "perceptual only");
    cmsWriteTag(profile, cmsSigProfileDescriptionTag, description);
    cmsUInt32Number length = 0;
    cmsSaveProfileToMem(profile, nullptr, &length);
    std::string bytes(length, '\0');
    cmsSaveProfileToMem(profile, bytes.data(), &length);
    cmsMLUfree(description);
    cmsPipelineFree(a2b0);
    cmsCloseProfile(profile);
    return bytes;
}

// The Lab of 8-bit sRGB, by Little CMS.
cmsCIELab srgb_to_lab(const std::vector<double>& rgb) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
    cmsHTRANSFORM to_lab =
        cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    const double in[3] = {rgb[0] / 255.0, rgb[1] / 255.0, rgb[2] / 255.0};
    cmsCIELab out{};
    cmsDoTransform(to_lab, in, &out, 1);
    cmsDeleteTransform(to_lab);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    return out;
}

// The 8-bit sRGB that Little CMS makes of the inks through the profile.
std::vector<double> inks_to_srgb(const std::string& profile_bytes,
                                 const std::array<double, 4>& inks, cmsUInt32Number intent) {
    cmsHPROFILE cmyk = cmsOpenProfileFromMem(profile_bytes.data(),
                                             static_cast<cmsUInt32Number>(profile_bytes.size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM transform = cmsCreateTransform(cmyk, TYPE_CMYK_8, srgb, TYPE_RGB_8, intent, 0);
    const unsigned char in[4] = {
        static_cast<unsigned char>(inks[0]), static_cast<unsigned char>(inks[1]),
        static_cast<unsigned char>(inks[2]), static_cast<unsigned char>(inks[3])};
    unsigned char out[3] = {};
    cmsDoTransform(transform, in, out, 1);
    cmsDeleteTransform(transform);
    cmsCloseProfile(srgb);
    cmsCloseProfile(cmyk);
    return {double(out[0]), double(out[1]), double(out[2])};
}

// Regression: libvips refused such a profile for the relative intent it asks for by default
// and read the inks through its own press profile instead (Delta E above 40, logged [OK]).
TEST(colour_intent, a_cmyk_profile_without_relative_tables_is_read_with_an_intent_it_has) {
    const std::string profile = perceptual_only_profile();
    {
        cmsHPROFILE check = cmsOpenProfileFromMem(profile.data(),
                                                  static_cast<cmsUInt32Number>(profile.size()));
        ASSERT_NE(check, nullptr);
        ASSERT_FALSE(cmsIsIntentSupported(check, INTENT_RELATIVE_COLORIMETRIC, LCMS_USED_AS_INPUT));
        ASSERT_TRUE(cmsIsIntentSupported(check, INTENT_PERCEPTUAL, LCMS_USED_AS_INPUT));
        cmsCloseProfile(check);
    }
    const std::array<std::array<double, 4>, 4> inks = {{
        {200, 20, 30, 10},   // mostly cyan
        {20, 180, 40, 0},    // mostly magenta
        {10, 30, 220, 20},   // mostly yellow
        {60, 60, 60, 120},   // a dark grey
    }};
    for (const std::array<double, 4>& ink : inks) {
        SCOPED_TRACE("inks " + std::to_string(ink[0]) + " " + std::to_string(ink[1]) + " " +
                     std::to_string(ink[2]) + " " + std::to_string(ink[3]));
        VImage cmyk = VImage::black(400, 300, VImage::option()->set("bands", 4))
                          .new_from_image(std::vector<double>(ink.begin(), ink.end()))
                          .cast(VIPS_FORMAT_UCHAR)
                          .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
        vips_image_set_blob_copy(cmyk.get_image(), VIPS_META_ICC_NAME, profile.data(),
                                 profile.size());
        for (const char* target : {"a.jpg", "a.png"}) {
            SCOPED_TRACE(target);
            ScratchDir dir;
            const fs::path path = dir / target;
            testing::write_bytes(path, testing::encode_image(cmyk, ".jpg[Q=100]"));
            const ImageResult result = resize_one_image(path, 200, 200);
            ASSERT_EQ(result.status, "resized") << result.error;

            const VImage written = VImage::new_from_file(path_to_utf8(path).c_str());
            ASSERT_EQ(written.interpretation(), VIPS_INTERPRETATION_sRGB);
            const cmsCIELab seen = srgb_to_lab(written.getpoint(100, 75));
            const cmsCIELab meant = srgb_to_lab(inks_to_srgb(profile, ink, INTENT_PERCEPTUAL));
            const double delta_e = cmsDeltaE(&seen, &meant);
            std::printf("[ colour   ] %s: Delta E %.2f\n", target, delta_e);
            EXPECT_LT(delta_e, 3.0) << "seen L " << seen.L << " a " << seen.a << " b " << seen.b
                                    << ", meant L " << meant.L << " a " << meant.a << " b "
                                    << meant.b;
        }
    }
}

}  // namespace
}  // namespace travik
