// Faults of the machine around a job: a full disk, an output folder that cannot be written, an
// output path that is a folder. Each ends with one "error" carrying the system's message, removes
// the temporary folder and leaves an existing output byte-identical.
//
// Root ignores permission bits, so the full and read-only file systems are small tmpfs mounts;
// the tests that need them skip when they cannot mount (not root, or no mount permission).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <vips/vips8>
#include "shrink/archive/read.h"
#include "shrink/archive/write.h"
#include "shrink/job/job.h"
#include "shrink/platform.h"
#include "tests/support/fixtures.h"
#include "texts/texts.h"

namespace travik {
namespace {

using testing::Member;
using testing::ScratchDir;

// A tmpfs of the given size mounted on folder for the life of the object.
class TmpfsMount {
  public:
    TmpfsMount(const fs::path& folder, const std::string& size) : folder_(folder) {
        fs::create_directories(folder_);
        if (geteuid() != 0) {
            why_not_ = "not running as root";
            return;
        }
        const std::string options = "size=" + size + ",mode=0755";
        if (mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            why_not_ = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~TmpfsMount() {
        if (mounted_) {
            umount2(folder_.c_str(), MNT_DETACH);
        }
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }

    void make_read_only() {
        ASSERT_EQ(mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0)
            << std::strerror(errno);
    }

    std::uintmax_t free_bytes() const {
        struct statvfs info {};
        statvfs(folder_.c_str(), &info);
        return std::uintmax_t{info.f_bavail} * info.f_frsize;
    }

  private:
    fs::path folder_;
    bool mounted_ = false;
    std::string why_not_;
};

#define SKIP_UNLESS_MOUNTED(mount)                              \
    if (!(mount).mounted()) {                                   \
        GTEST_SKIP() << "needs a tmpfs: " << (mount).why_not(); \
    }

std::string random_bytes(std::size_t size) {
    std::mt19937 random(7);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(random() & 0xFF);
    }
    return out;
}

std::string system_text(std::errc code) {
    return std::make_error_code(code).message();
}

class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(scratch_ / "tmp");
        places_.temp_dir = scratch_ / "tmp";
        places_.log_dir = scratch_ / "logs";
    }

    fs::path input() const { return scratch_ / "Book.xlsx"; }

    std::vector<JobMessage> run(const fs::path& output) {
        JobQueue queue;
        process_excel({input(), output, 150, 150}, queue, places_);
        std::vector<JobMessage> out;
        while (std::optional<JobMessage> m = queue.try_take()) {
            out.push_back(std::move(*m));
        }
        return out;
    }

    // The job failed once, at the end, with the system's text, and left no temporary folder.
    void expect_one_error_with(const std::vector<JobMessage>& messages, const std::string& text) {
        ASSERT_FALSE(messages.empty());
        for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
            EXPECT_NE(messages[i].kind, "error");
            EXPECT_NE(messages[i].kind, "done");
        }
        EXPECT_EQ(messages.back().kind, "error");
        EXPECT_NE(messages.back().text.find(text), std::string::npos) << messages.back().text;
        EXPECT_FALSE(testing::has_entry_with_prefix(places_.temp_dir, "Travik_"))
            << "the temporary folder was left behind";
    }

    ScratchDir scratch_;
    JobPlaces places_;
};

TEST_F(Faults, members_declaring_more_than_the_free_space_fail_before_anything_is_written) {
    TmpfsMount small(scratch_ / "small", "2m");
    SKIP_UNLESS_MOUNTED(small);
    places_.temp_dir = scratch_ / "small";
    // 8 MB of zeros deflate to a few KB: a small workbook that would fill the disk.
    testing::write_workbook(input(),
                            {{"xl/media/image1.png", testing::make_picture(300, 200, "png")},
                             {"xl/bomb.bin", std::string(8 << 20, '\0')}});
    const fs::path output = scratch_ / "out.xlsx";
    testing::write_bytes(output, "earlier output");
    const std::uintmax_t free_before = small.free_bytes();

    const std::vector<JobMessage> messages = run(output);

    ASSERT_EQ(messages.size(), 1U);
    expect_one_error_with(messages, system_text(std::errc::no_space_on_device));
    // Said of the folder that has no room.
    EXPECT_NE(messages[0].text.find(system_text(std::errc::no_space_on_device) + ": " +
                                    path_to_utf8(scratch_ / "small")),
              std::string::npos)
        << messages[0].text;
    EXPECT_EQ(small.free_bytes(), free_before);
    EXPECT_EQ(testing::read_bytes(output), "earlier output");
}

TEST_F(Faults, disk_filling_up_during_extraction_ends_with_the_system_message) {
    TmpfsMount small(scratch_ / "small", "2m");
    SKIP_UNLESS_MOUNTED(small);
    places_.temp_dir = scratch_ / "small";
    // Tiny members declare a few KB in all, but each file takes a whole page of the tmpfs.
    std::vector<Member> members = {{"xl/media/image1.png", testing::make_picture(300, 200, "png")}};
    for (int i = 0; i < 1500; ++i) {
        members.push_back({"xl/parts/part" + std::to_string(i) + ".xml", "x"});
    }
    testing::write_workbook(input(), members);
    ASSERT_LT(declared_total_size(ZipReader(input())), small.free_bytes());
    const fs::path output = scratch_ / "out.xlsx";
    testing::write_bytes(output, "earlier output");
    const std::uintmax_t free_before = small.free_bytes();

    const std::vector<JobMessage> messages = run(output);

    ASSERT_EQ(messages.size(), 1U);
    expect_one_error_with(messages, system_text(std::errc::no_space_on_device));
    EXPECT_EQ(small.free_bytes(), free_before) << "the extracted files were not all removed";
    EXPECT_EQ(testing::read_bytes(output), "earlier output");
}

TEST_F(Faults, disk_filling_up_while_packing_keeps_the_existing_output) {
    TmpfsMount small(scratch_ / "small", "2m");
    SKIP_UNLESS_MOUNTED(small);
    // Extraction has room; the output's folder has not: 3 MB that Deflate cannot shrink.
    testing::write_workbook(input(),
                            {{"xl/media/image1.png", testing::make_picture(300, 200, "png")},
                             {"xl/noise.bin", random_bytes(3 << 20)}});
    const fs::path output = scratch_ / "small" / "out.xlsx";
    testing::write_bytes(output, "earlier output");

    const std::vector<JobMessage> messages = run(output);

    expect_one_error_with(messages, system_text(std::errc::no_space_on_device));
    EXPECT_EQ(messages.front().kind, "total") << "the pictures were processed before packing";
    EXPECT_EQ(testing::read_bytes(output), "earlier output");
    // Whatever the failed packing wrote is gone again: the user's disk is not left full.
    for (const fs::directory_entry& entry : fs::directory_iterator(scratch_ / "small")) {
        EXPECT_EQ(entry.path(), output) << "left behind";
    }
}

TEST_F(Faults, read_only_output_folder_ends_with_the_system_message) {
    TmpfsMount folder(scratch_ / "readonly", "1m");
    SKIP_UNLESS_MOUNTED(folder);
    const fs::path output = scratch_ / "readonly" / "out.xlsx";
    testing::write_bytes(output, "earlier output");
    folder.make_read_only();
    testing::write_workbook(input(),
                            {{"xl/media/image1.png", testing::make_picture(300, 200, "png")}});

    const std::vector<JobMessage> messages = run(output);

    expect_one_error_with(messages, system_text(std::errc::read_only_file_system));
    EXPECT_EQ(testing::read_bytes(output), "earlier output");
    EXPECT_EQ(std::distance(fs::directory_iterator(output.parent_path()), {}), 1);
}

TEST_F(Faults, output_path_that_is_a_folder_ends_with_the_system_message) {
    const fs::path output = scratch_ / "out.xlsx";
    fs::create_directories(output / "inside");
    testing::write_bytes(output / "inside" / "keep.txt", "keep");
    testing::write_workbook(input(),
                            {{"xl/media/image1.png", testing::make_picture(300, 200, "png")}});

    const std::vector<JobMessage> messages = run(output);

    expect_one_error_with(messages, system_text(std::errc::is_a_directory));
    EXPECT_EQ(testing::read_bytes(output / "inside" / "keep.txt"), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(output), {}), 1);
}

}  // namespace
// Regression: under an address-space limit the libraries ran out of memory inside a picture and
// the process died. A picture too large for what the process may use now fails on its own.
TEST_F(Faults, picture_too_large_for_the_memory_limit_fails_and_the_job_goes_on) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not live under an address-space limit";
#endif
    const std::string small = testing::make_picture(300, 200, "png");
    const std::string large = testing::encode_image(vips::VImage::black(6000, 6000), ".png");
    testing::write_workbook(input(),
                            {{"xl/media/image1.png", large}, {"xl/media/image2.png", small}});
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    std::uint64_t mapped = 0;
    std::ifstream("/proc/self/statm") >> mapped;
    mapped *= static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(mapped + (std::uint64_t{250} << 20));
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    std::vector<JobMessage> messages;
    {
        const Language saved_language = current_language();
        set_current_language(Language::en);
        JobQueue queue;
        JobOptions options;
        options.threads = 1;
        process_excel({input(), scratch_ / "out.xlsx", 150, 150}, queue, places_, options);
        setrlimit(RLIMIT_AS, &saved);
        set_current_language(saved_language);
        while (std::optional<JobMessage> m = queue.try_take()) {
            messages.push_back(std::move(*m));
        }
    }
    ASSERT_EQ(messages.size(), 7U);
    EXPECT_EQ(messages[1].text.rfind("[ERROR] image1.png: Not enough memory for this picture", 0),
              0U)
        << messages[1].text;
    EXPECT_EQ(messages[3].text, "[OK] image2.png: 300×200 → 150×100");
    EXPECT_EQ(messages.back().kind, "done") << messages.back().text;
}

}  // namespace travik
