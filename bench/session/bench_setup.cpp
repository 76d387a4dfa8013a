#include "bench_setup.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "image_file.h"

namespace vizor::bench {

std::string MakeFolder(const char* tag) {
    std::string pattern = std::string("/tmp/vizor-bench-") + tag + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return {};
    std::filesystem::create_directories(std::filesystem::path(pattern) / "Data");
    return pattern;
}

void RemoveFolder(const std::string& folder) {
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

std::string MakeImage(const std::string& folder, const std::string& name, int bytes) {
    const std::string path = folder + "/Data/" + name;
    const std::string command = "srec_cat -generate 0 " + std::to_string(bytes) + " -random -o '" + path +
                                "' -Motorola -Address_Length=4 -Output_Block_Size 32";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        return {};
    }
    return path;
}

int CountFileLines(const std::string& path) {
    ImageFile file;
    file.Bind(path);
    if (!file.Open()) return -1;
    return CountLines(file);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

long PeakRssKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

Cpu ThreadCpu() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

}  // namespace vizor::bench
