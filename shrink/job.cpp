#include "shrink/job.h"

namespace travik {

void process_excel(const JobArgs& /*args*/, JobQueue& message_queue, const JobPlaces& /*places*/) {
    message_queue.put(JobMessage{"error", "Not available yet", 0, 0});
}

}  // namespace travik
