#include "shrink/shown/parser_shelf.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace travik {

namespace {

// A fresh salt for the parser's hash tables, so that a part cannot be written to make them
// collide. The parser would otherwise ask the system for one on every part: one call each, for
// parts that take a few microseconds to read. One seed from the system, then splitmix64 over a
// shared counter: every thread gets its own salts without any per-thread state.
unsigned long next_hash_salt() {
    static const std::uint64_t seed = [] {
        std::random_device device;
        std::uint64_t out =
            static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (int i = 0; i < 4; ++i) {
            out = (out << 32) ^ (out >> 32) ^ device();
        }
        return out;
    }();
    static std::atomic<std::uint64_t> counter{0};
    unsigned long salt = 0;
    while (salt == 0) {  // zero asks the parser to make its own
        std::uint64_t z =
            seed + (counter.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        salt = static_cast<unsigned long>(z ^ (z >> 31));
    }
    return salt;
}

// The parsers not in use, shared by every thread. Not one per thread: the MinGW runtime ran
// thread-local destructors after the thread's storage was gone, freeing a stray pointer.
class ParserShelf {
  public:
    ParserShelf() { shelf_.reserve(MAX_KEPT); }  // giving back then never allocates

    std::unique_ptr<KeptParser> take() {
        std::unique_ptr<KeptParser> kept;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!shelf_.empty()) {
                kept = std::move(shelf_.back());
                shelf_.pop_back();
            }
        }
        if (!kept) {
            kept = std::make_unique<KeptParser>();
        }
        if (!kept->parser || XML_ParserReset(kept->parser.get(), nullptr) != XML_TRUE) {
            kept->parser.reset(XML_ParserCreateNS(nullptr, NS_SEPARATOR));
        }
        if (!kept->parser) {
            throw XmlRefused{"no memory for the XML reader"};
        }
        XML_SetHashSalt(kept->parser.get(), next_hash_salt());
        return kept;
    }

    void give_back(std::unique_ptr<KeptParser> kept) noexcept {
        kept->scratch.trim();
        const std::lock_guard<std::mutex> lock(mutex_);
        if (shelf_.size() < MAX_KEPT) {
            shelf_.push_back(std::move(kept));
        }
    }

  private:
    static constexpr std::size_t MAX_KEPT = 64;
    std::mutex mutex_;
    std::vector<std::unique_ptr<KeptParser>> shelf_;
};

ParserShelf& parser_shelf() {
    static ParserShelf shelf;
    return shelf;
}

}  // namespace

std::unique_ptr<KeptParser> take_parser() {
    return parser_shelf().take();
}

void give_back_parser(std::unique_ptr<KeptParser> kept) noexcept {
    parser_shelf().give_back(std::move(kept));
}

}  // namespace travik
