// 8-bit CIELAB TIFFs where libvips refuses them: its 8.18 loader (the Windows build's) fails its
// own check on the packed Lab it makes ("bad labq format"). Such a file is read as what it holds:
// the same bytes with the first directory marked RGB give the raw samples, which become Lab.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <vips/vips8>

namespace travik {

namespace fs = std::filesystem;

// The file's bytes with the first directory's PhotometricInterpretation changed from CIELAB to
// RGB; nothing when the file is not a classic TIFF whose first directory says CIELAB. Only reads:
// never fails, whatever the bytes hold.
std::optional<std::string> cielab_tiff_marked_rgb(const fs::path& path);

// Raw 8-bit CIELAB samples (L unsigned, a and b signed, any extra bands after them) as float Lab
// with the extra bands kept. Throws vips::VError for anything else.
vips::VImage lab_from_cielab_samples(const vips::VImage& raw);

// The TIFF opened with libvips' tiffload and the given settings, or, when libvips refuses it and
// it is an 8-bit CIELAB TIFF, through the two functions above. Throws vips::VError.
vips::VImage load_tiff(const fs::path& path, VipsAccess access, VipsFailOn fail_on);

}  // namespace travik
