/*
 * Runs the ordinary job once at a scaled sizing and turns its output into a measurement for the
 * size model. run_pass scales the arguments, lets process_excel write a numbered file, and gathers
 * the picture results through a callback and the messages through a queue of its own. Only when
 * the last message is "done" does sample_of set the output's members beside the input's. Pictures
 * keep the callback's index order, by which SizeModel matches the same picture across passes.
 */
#include "shrink/target/passes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "shrink/job/job_args.h"
#include "shrink/job/shown_limits.h"
#include "shrink/platform.h"

namespace travik {

namespace {

std::map<std::string, MemberSize> media_sizes(const std::vector<MemberSize>& members) {
    std::map<std::string, MemberSize> out;
    for (const MemberSize& member : members) {
        if (is_shrinkable_member(member.name)) {
            out[member.name] = member;
        }
    }
    return out;
}

// Each picture's outcome beside its member's bytes, before and after.
PassSample sample_of(const Pass& pass, double factor, unsigned quality,
                     const std::vector<ImageResult>& results,
                     const std::vector<MemberSize>& input_members) {
    PassSample sample;
    sample.factor = factor;
    sample.quality = quality;
    sample.size = fs::file_size(pass.args.output);
    const std::map<std::string, MemberSize> before = media_sizes(input_members);
    const std::map<std::string, MemberSize> after = media_sizes(member_sizes(pass.args.output));
    std::uint64_t pictures = 0;
    for (const ImageResult& result : results) {
        PictureSample picture;
        picture.name = result.name;
        // A failed picture counts at its present bytes whatever the factor, since the model does
        // not scale it.
        picture.shrinks = result.status != "failed";
        picture.resized = result.status == "resized";
        picture.stored = result.old_size;
        picture.written = result.new_size;
        const std::string member = "xl/media/" + result.name;
        const auto old_bytes = before.find(member);
        const auto new_bytes = after.find(member);
        picture.original = old_bytes == before.end() ? 0 : old_bytes->second.compressed;
        picture.bytes = new_bytes == after.end() ? 0 : new_bytes->second.compressed;
        // An absent or empty member keeps packed at 1.0, which also avoids dividing by zero.
        if (new_bytes != after.end() && new_bytes->second.size != 0) {
            picture.packed = static_cast<double>(new_bytes->second.compressed) /
                             static_cast<double>(new_bytes->second.size);
        }
        pictures += picture.bytes;
        sample.pictures.push_back(std::move(picture));
    }
    // The remainder includes the archive's own headers: 1000 bytes with pictures of 300 and 500
    // leave 200. The test keeps the unsigned subtraction from wrapping.
    sample.fixed = sample.size > pictures ? sample.size - pictures : 0;
    return sample;
}

}  // namespace

JobArgs scaled_sizing(const JobArgs& args, double factor) {
    JobArgs out = args;
    auto side = [&](std::int64_t value) {
        // Rounded down: never a picture larger than the factor asks for.
        const auto scaled = static_cast<std::int64_t>(std::floor(static_cast<double>(value) * factor + 1e-9));
        // The inner max keeps the upper bound from falling below the lower, which std::clamp
        // requires; a smaller side is raised to the minimum even at factor 1.
        return std::clamp(scaled, MIN_PICTURE_LIMIT + 1, std::max(value, MIN_PICTURE_LIMIT + 1));
    };
    out.max_width = side(args.max_width);
    out.max_height = side(args.max_height);
    // A ppi of 0 means the box alone, so it must stay 0; the clamp would raise it to MIN_PPI.
    if (args.ppi != 0) {
        const auto ppi = static_cast<unsigned>(std::floor(static_cast<double>(args.ppi) * factor + 1e-9));
        out.ppi = std::clamp(ppi, MIN_PPI, std::max(args.ppi, MIN_PPI));
    }
    return out;
}

Pass run_pass(const JobArgs& args, double factor, unsigned quality, const fs::path& folder,
              unsigned number, const std::vector<MemberSize>& input_members,
              const JobPlaces& places, const JobOptions& options) {
    Pass pass;
    pass.args = scaled_sizing(args, factor);
    // Named by its number alone: however long the output's name, a pass's file is only the
    // run's folder and a few characters deeper than the folder the output is in.
    pass.args.output = folder / path_from_utf8(std::to_string(number) +
                                               path_to_utf8(args.output.extension()));

    std::vector<ImageResult> results;
    JobOptions pass_options = options;
    pass_options.lossy_quality = quality == JPEG_QUALITY ? 0 : quality;
    pass_options.on_picture = [&](std::size_t index, const ImageResult& result) {
        // Grows only, so results may arrive in any index order.
        results.resize(std::max(results.size(), index + 1));
        results[index] = result;
    };
    JobQueue queue;
    process_excel(pass.args, queue, places, pass_options);
    while (std::optional<JobMessage> message = queue.try_take()) {
        pass.messages.push_back(std::move(*message));
    }
    pass.ok = !pass.messages.empty() && pass.messages.back().kind == "done";
    // A failed pass keeps its default sample, as there may be no output to measure.
    if (pass.ok) {
        pass.sample = sample_of(pass, factor, quality, results, input_members);
    }
    return pass;
}

}  // namespace travik
