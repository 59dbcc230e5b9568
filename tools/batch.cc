/*
 * Spreads the conversion of many files over worker threads and reduces the outcomes to one exit
 * code. A caller works out an output name and a thread share for each file, runs the batch, then
 * hands the returned codes to the summary. The workers share two atomic counters and a vector of
 * codes sized before they start, while the calling thread polls the second counter and draws
 * progress.
 */
#include "batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "options.h"
#include "progress.h"
#include "report.h"

bool isFolderOutput(const std::string & output)
{
    // The slash decides without a look at the disk, so a folder that does not exist yet counts
    // too.
    if (!output.empty() && output.back() == '/') {
        return true;
    }
    struct stat status;
    return stat(output.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string outputInFolder(const std::string & folder, const std::string & input, const std::string & extension)
{
    const size_t slash = input.find_last_of('/');
    std::string stem = slash == std::string::npos ? input : input.substr(slash + 1);
    const size_t dot = stem.find_last_of('.');
    // A leading dot starts no extension: ".hidden" stays whole, while "a.tar.gz" becomes "a.tar".
    if (dot != std::string::npos && dot > 0) {
        stem.resize(dot);
    }
    const bool separated = !folder.empty() && folder.back() == '/';
    return folder + (separated ? "" : "/") + stem + extension;
}

int threadsPerFile(int asked, unsigned jobs)
{
    if (asked > 0) {
        return asked;
    }
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    // 16 processors and 3 jobs give 5 threads each; 4 processors and 8 jobs give 0, raised to 1.
    return static_cast<int>(std::max(1u, std::min(64u, processors / std::max(1u, jobs))));
}

std::vector<int> runBatch(size_t count, unsigned jobs, bool showProgress, const std::function<int(size_t)> & convert)
{
    std::vector<int> codes(count, kExitOk);
    std::atomic<size_t> next{ 0 };
    std::atomic<size_t> done{ 0 };
    const auto work = [&] {
        for (size_t i = next++; i < count; i = next++) {
            // An exception leaving a thread ends the process, so convert must report failure
            // through its code.
            codes[i] = convert(i);
            ++done;
        }
    };
    // An empty batch still starts one worker, which finds no index and ends.
    const size_t workerCount = std::max<size_t>(1, std::min<size_t>(jobs, count));
    std::vector<std::thread> workers;
    for (size_t i = 0; i < workerCount; ++i) {
        workers.emplace_back(work);
    }
    // This thread only draws the progress line.
    Progress progress(showProgress, count, "file");
    while (done.load() < count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        progress.update(done.load());
    }
    for (std::thread & worker : workers) {
        worker.join();
    }
    progress.finish();
    return codes;
}

int summarizeBatch(const std::vector<int> & codes, double seconds, bool quiet)
{
    const size_t failed = static_cast<size_t>(std::count_if(codes.begin(), codes.end(), [](int code) { return code != kExitOk; }));
    // The numerically highest code counts as the worst.
    const int worst = codes.empty() ? kExitOk : *std::max_element(codes.begin(), codes.end());
    if (!quiet || failed > 0) {
        char line[160];
        snprintf(line, sizeof(line), "kest: %zu %s: %zu done, %zu failed (%.1f s)\n", codes.size(), codes.size() == 1 ? "file" : "files",
                 codes.size() - failed, failed, seconds);
        writeLines(line);
    }
    return worst;
}
