// Lanczos3 reduction of 8-bit pictures along one axis, with the very pixels of libvips 8.14's
// plain (non-vector) path: the same coefficient tables, sample positions, integer sums and
// rounding, so a file comes out byte for byte as before. The work is ordered so that the
// compiler's vector code runs across many pixels at once: a whole row of taps at a time down
// the picture, a block of rows side by side across it. libvips' own vector path for the
// vertical half keeps its coefficients in 1/64 steps, which moves up to two fifths of a
// screenshot's bytes by 2-4 levels.
#pragma once

#include <vips/vips8>

namespace travik {

// Whether the running libvips is one whose plain reduction these reproduce (8.14).
bool own_reduce_matches_library();

// What in.reducev(vshrink) and in.reduceh(hshrink) give with kernel Lanczos3, no gap and the
// library's vector code off, for an uncoded 8-bit picture of any bands; shrink >= 1. Falls back
// to libvips itself where a picture or a factor is outside what is reproduced here.
vips::VImage reduce_vertically(const vips::VImage& in, double vshrink);
vips::VImage reduce_horizontally(const vips::VImage& in, double hshrink);

}  // namespace travik
