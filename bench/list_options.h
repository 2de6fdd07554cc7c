// The options of the benchmarks over a list of workbooks: [--books N] [--rounds R].
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>

namespace travik::bench {

struct ListOptions {
    int books = 100;
    int rounds = 1;
};

// Each value at least 1; anything else on the command line is passed over.
inline ListOptions list_options(int argc, char** argv) {
    ListOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--books") {
            options.books = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--rounds") {
            options.rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    return options;
}

}  // namespace travik::bench
