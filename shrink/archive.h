// The workbook archive: reading it safely into a folder and packing a folder back into a
// workbook.
#pragma once

#include "shrink/archive_read.h"
#include "shrink/archive_write.h"
