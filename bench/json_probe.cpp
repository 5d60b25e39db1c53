// The strict JSON parse next to the library's own parse without a callback, on inputs built
// to be expensive. Each measurement runs in a child process of its own, so its peak memory is
// its own; a child that only builds the input gives the baseline to subtract.
//
//   pelk-bench-json RUNS    prints "input/parser median_ms peak_mb" per line

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "support/colliding_names.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Input {
    const char* name;
    std::function<std::string()> build;
};

std::string repeated(const std::string& piece, int count, const std::string& open = "", const std::string& close = "") {
    std::string text = open;
    text.reserve(open.size() + piece.size() * count + close.size());
    for (int i = 0; i < count; ++i) text += piece;
    return text + close;
}

// One object of 20,000 members whose names all fall on one value of the standard string hash,
// or of as many ordinary names of the same length.
std::string object_of(const std::vector<std::string>& names) {
    std::string object = "{";
    for (const auto& name : names) object += (object.size() > 1 ? ",\"" : "\"") + name + "\":0";
    return object + "}";
}

std::vector<std::string> ordinary_names(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        std::string name(24, 'a');
        for (std::size_t j = 0, n = i; j < 6; ++j, n /= 26) name[j] = static_cast<char>('a' + n % 26);
        names.push_back(name);
    }
    return names;
}

const std::vector<Input> INPUTS = {
    {"10MiB-of-[", [] { return std::string(10 * 1024 * 1024, '['); }},
    {"1.7M-nested-{\"a\":", [] { return repeated(R"({"a":)", 1'700'000); }},
    {"settings-200k-{}",
     [] {
         std::string objects = repeated(",{}", 200'000, R"({"extra_comfy_roots": [)", "]}");
         objects.erase(objects.find(",{}"), 1);
         return objects;
     }},
    {"20k-names-one-standard-hash",
     [] { return object_of(pelk_desktop::testing::names_colliding_in_the_standard_hash(20'000)); }},
    {"20k-ordinary-names", [] { return object_of(ordinary_names(20'000)); }},
    {"installations-500k",
     [] {
         std::string list = repeated(R"({"name": "ComfyUI", "installPath": "/Users/a/ComfyUI"},)", 500'000, "[");
         list.back() = ']';
         return list;
     }},
};

void plain(const std::string& text) {
    try {
        (void)nlohmann::ordered_json::parse(text);
    } catch (const std::exception&) {
    }
}

void strict(const std::string& text) { (void)pelk_desktop::json::parse_strict(text); }

// Runs in a child: builds the input, parses it `runs` times (none for the baseline) and
// reports the median; the parent reads the child's peak memory.
void measure(const Input& input, void (*parse)(const std::string&), int runs) {
    const std::string text = input.build();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        parse(text);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    const double median = times.empty() ? 0 : times[times.size() / 2];
    std::fwrite(&median, sizeof median, 1, stdout);
    std::fflush(stdout);
}

struct Figures {
    double median_ms;
    double peak_mb;
};

Figures in_child(const Input& input, void (*parse)(const std::string&), int runs) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) std::exit(1);
    // Else the child would send the parent's unwritten lines down the pipe too.
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_ends[1], STDOUT_FILENO);
        measure(input, parse, runs);
        std::_Exit(0);
    }
    ::close(pipe_ends[1]);
    double median = 0;
    if (::read(pipe_ends[0], &median, sizeof median) != sizeof median) std::exit(1);
    ::close(pipe_ends[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
#ifdef __APPLE__
    const double peak_mb = static_cast<double>(usage.ru_maxrss) / 1e6;
#else
    const double peak_mb = static_cast<double>(usage.ru_maxrss) * 1024 / 1e6;
#endif
    return {median, peak_mb};
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    for (const auto& input : INPUTS) {
        const double baseline = in_child(input, nullptr, 0).peak_mb;
        for (const auto& [label, parse] : {std::pair{"plain", &plain}, std::pair{"strict", &strict}}) {
            const auto figures = in_child(input, parse, runs);
            std::printf("%s/%s %.2f %.1f %.1f\n", input.name, label, figures.median_ms, figures.peak_mb,
                        figures.peak_mb - baseline);
        }
    }
}
