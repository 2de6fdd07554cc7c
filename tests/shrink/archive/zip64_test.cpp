// A member larger than 4 GB, streamed through the writer and read back: ZIP64 sizes and offsets.
// Slow (it deflates and inflates 4 GB several times), so it has a label of its own that the
// sanitizer runs leave out.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "shrink/archive/write.h"
#include "shrink/job/pool.h"
#include "tests/shrink/archive/archive_fixture.h"

namespace travik {
namespace {

constexpr std::uint64_t LARGE = (std::uint64_t{4} << 30) + 12345;

TEST(zip64, a_member_above_4_gb_packs_and_reads_back) {
    ScratchDir scratch;
    fs::create_directories(scratch / "src" / "xl" / "media");
    write_bytes(scratch / "src" / "[Content_Types].xml", "<Types/>");
    write_bytes(scratch / "src" / "xl" / "media" / "image1.png", random_bytes(70000, 5));
    // Sparse: the file takes no disk, and packing reads it a buffer at a time.
    {
        std::ofstream(scratch / "src" / "xl" / "big.bin").put('\1');
        fs::resize_file(scratch / "src" / "xl" / "big.bin", LARGE);
    }
    WorkerPool pool(4);
    PackOptions options;
    options.pool = &pool;
    repack_excel(scratch / "src", scratch / "out.xlsx", {}, options);  // tests what it wrote

    int error = 0;
    zip_t* archive = zip_open(path_to_utf8(scratch / "out.xlsx").c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(zip_get_num_entries(archive, 0), 3);
    zip_stat_t st;
    ASSERT_EQ(zip_stat(archive, "xl/big.bin", 0, &st), 0);
    EXPECT_EQ(st.size, LARGE);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    ASSERT_EQ(zip_stat(archive, "xl/media/image1.png", 0, &st), 0);
    EXPECT_EQ(st.size, 70000U);
    zip_discard(archive);
    if (!fs::exists("/usr/bin/python3")) {
        GTEST_SKIP() << "no Python to read the workbook back with";
    }
    const std::string command =
        "/usr/bin/python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
        "sys.exit(z.testzip() is not None or z.getinfo('xl/big.bin').file_size != " +
        std::to_string(LARGE) + ")\" '" + (scratch / "out.xlsx").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace travik
