// gdk-pixbuf loaders side by side: gdk_pixbuf_new_from_file on the corpus 4K still and 5x4 grid
// through our loader and through Debian's libheif loader (heif-gdk-pixbuf), and the time from
// the first byte to the first rows shown when a grid arrives at 1 MB/s, ours incrementally
// against waiting for the whole file.
//
// gdk-pixbuf reads its loader cache once per process, so each loader runs in a worker process of
// its own (this program with --worker, GDK_PIXBUF_MODULE_FILE naming that loader's cache). The
// workers time each request themselves and answer over a pipe; the benchmark asks them in
// alternating order, so that both see the same machine load, and reports our time with libheif's
// and the ratio, of wall-clock time and of processor time (all threads of the worker), which a
// busy machine disturbs less.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corpus_file.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- Worker side -----------------------------------------------------------------------------

// Processor time of the whole process (every thread), in seconds.
double processorSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Page faults of the whole process so far: fresh memory is much of the cost of a big picture.
long pageFaults()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

double timeNewFromFile(const char * path)
{
    const Clock::time_point start = Clock::now();
    GError * error = nullptr;
    GdkPixbuf * pixbuf = gdk_pixbuf_new_from_file(path, &error);
    const double seconds = secondsSince(start);
    if (!pixbuf) {
        fprintf(stderr, "%s: %s\n", path, error ? error->message : "no picture");
        g_clear_error(&error);
        return -1;
    }
    g_object_unref(pixbuf);
    return seconds;
}

struct FirstRows {
    Clock::time_point start;
    double seconds = -1;
};

void onAreaUpdated(GdkPixbufLoader *, int, int, int, int, gpointer data)
{
    FirstRows * first = static_cast<FirstRows *>(data);
    if (first->seconds < 0) {
        first->seconds = secondsSince(first->start);
    }
}

// Feeds the file to a loader as if it arrived at bytesPerSecond, in 16 KiB packets; with
// incremental false the loader only gets the bytes once the last one has arrived. Returns the
// time from the first byte to the first rows shown.
double timeFirstRows(const char * path, double bytesPerSecond, bool incremental)
{
    const std::vector<uint8_t> file = [&] {
        std::vector<uint8_t> bytes;
        gchar * contents = nullptr;
        gsize size = 0;
        if (g_file_get_contents(path, &contents, &size, nullptr)) {
            bytes.assign(contents, contents + size);
            g_free(contents);
        }
        return bytes;
    }();
    GdkPixbufLoader * loader = gdk_pixbuf_loader_new_with_type("avif", nullptr);
    if (!loader || file.empty()) {
        return -1;
    }
    FirstRows first;
    g_signal_connect(loader, "area-updated", G_CALLBACK(onAreaUpdated), &first);
    const size_t packet = 16 * 1024;
    first.start = Clock::now();
    for (size_t offset = 0; offset < file.size(); offset += packet) {
        const size_t count = std::min(packet, file.size() - offset);
        // Packet arrival: wait until the bytes would be there.
        const double arrival = double(offset + count) / bytesPerSecond;
        const double now = secondsSince(first.start);
        if (arrival > now) {
            g_usleep(gulong((arrival - now) * 1e6));
        }
        if (incremental) {
            gdk_pixbuf_loader_write(loader, file.data() + offset, count, nullptr);
        }
    }
    if (!incremental) {
        gdk_pixbuf_loader_write(loader, file.data(), file.size(), nullptr);
    }
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return first.seconds;
}

// Answers one line per request: "load PATH" or "stream PATH RATE 0|1", with the wall-clock and
// processor seconds taken and the page faults.
int runWorker()
{
    char line[4096];
    while (fgets(line, sizeof(line), stdin)) {
        line[strcspn(line, "\n")] = '\0';
        double seconds = -1;
        char path[4000];
        double rate = 0;
        int incremental = 0;
        const double processorStart = processorSeconds();
        const long faultsStart = pageFaults();
        if (sscanf(line, "stream %3999s %lf %d", path, &rate, &incremental) == 3) {
            seconds = timeFirstRows(path, rate, incremental != 0);
        } else if (sscanf(line, "load %3999s", path) == 1) {
            seconds = timeNewFromFile(path);
        }
        printf("%.9f %.9f %ld\n", seconds, processorSeconds() - processorStart, pageFaults() - faultsStart);
        fflush(stdout);
    }
    return 0;
}

// ---- Benchmark side --------------------------------------------------------------------------

struct Worker {
    pid_t pid = -1;
    FILE * requests = nullptr;
    FILE * answers = nullptr;

    bool start(const char * cache)
    {
        if (!cache || access(cache, R_OK) != 0) {
            return false;
        }
        // Close-on-exec: a worker started later must not hold this worker's pipe open, or this
        // worker never sees the end of its requests and stop() waits for ever.
        int toWorker[2], fromWorker[2];
        if (pipe2(toWorker, O_CLOEXEC) != 0 || pipe2(fromWorker, O_CLOEXEC) != 0) {
            return false;
        }
        pid = fork();
        if (pid == 0) {
            dup2(toWorker[0], 0);
            dup2(fromWorker[1], 1);
            close(toWorker[1]);
            close(fromWorker[0]);
            setenv("GDK_PIXBUF_MODULE_FILE", cache, 1);
            execl("/proc/self/exe", "gdk_pixbuf_loaders", "--worker", (char *)nullptr);
            _exit(127);
        }
        close(toWorker[0]);
        close(fromWorker[1]);
        requests = fdopen(toWorker[1], "w");
        answers = fdopen(fromWorker[0], "r");
        return pid > 0;
    }

    // Wall-clock seconds (negative on failure); processor seconds and page faults when asked.
    double ask(const std::string & request, double * processor = nullptr, long * faults = nullptr)
    {
        fprintf(requests, "%s\n", request.c_str());
        fflush(requests);
        double seconds = -1, cpu = 0;
        long faultCount = 0;
        if (fscanf(answers, "%lf %lf %ld", &seconds, &cpu, &faultCount) != 3) {
            return -1;
        }
        if (processor) {
            *processor = cpu;
        }
        if (faults) {
            *faults = faultCount;
        }
        return seconds;
    }

    void stop()
    {
        if (pid > 0) {
            fclose(requests);
            fclose(answers);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

Worker ours;
Worker heif;

std::string corpusPath(const char * name)
{
    return corpusDirectory() + "/" + name;
}

// gdk_pixbuf_new_from_file through both loaders, alternating which goes first.
void BM_NewFromFile(benchmark::State & state, const char * name)
{
    const std::string request = "load " + corpusPath(name);
    if (heif.pid <= 0) {
        state.SkipWithError("no libheif loader cache (install heif-gdk-pixbuf)");
        return;
    }
    double oursTotal = 0, heifTotal = 0, oursProcessor = 0, heifProcessor = 0;
    long oursFaults = 0;
    int64_t turn = 0;
    for (auto _ : state) {
        double a, b, ca = 0, cb = 0;
        long fa = 0;
        if (turn++ % 2 == 0) {
            a = ours.ask(request, &ca, &fa);
            b = heif.ask(request, &cb);
        } else {
            b = heif.ask(request, &cb);
            a = ours.ask(request, &ca, &fa);
        }
        oursFaults += fa;
        oursProcessor += ca;
        heifProcessor += cb;
        if (a < 0 || b < 0) {
            state.SkipWithError("a loader failed on the file");
            return;
        }
        state.SetIterationTime(a);
        oursTotal += a;
        heifTotal += b;
    }
    state.counters["libheif_s"] = heifTotal / double(turn);
    state.counters["ratio"] = oursTotal / heifTotal;
    state.counters["cpu_s"] = oursProcessor / double(turn);
    state.counters["libheif_cpu_s"] = heifProcessor / double(turn);
    state.counters["cpu_ratio"] = oursProcessor / heifProcessor;
    state.counters["page_faults"] = double(oursFaults) / double(turn);
    // Other programs on the machine stretch the wall-clock figures: the load they ran under.
    double load[1] = { 0 };
    if (getloadavg(load, 1) == 1) {
        state.counters["load_avg"] = load[0];
    }
}

// First rows shown at 1 MB/s: ours incrementally against ours after the whole file.
void BM_FirstRowsAt1MBps(benchmark::State & state, const char * name)
{
    const std::string path = corpusPath(name);
    double incrementalTotal = 0, wholeTotal = 0;
    int64_t turn = 0;
    for (auto _ : state) {
        const std::string streamed = "stream " + path + " 1000000 1";
        const std::string whole = "stream " + path + " 1000000 0";
        double a, b;
        if (turn++ % 2 == 0) {
            a = ours.ask(streamed);
            b = ours.ask(whole);
        } else {
            b = ours.ask(whole);
            a = ours.ask(streamed);
        }
        if (a < 0 || b < 0) {
            state.SkipWithError("the loader failed on the file");
            return;
        }
        state.SetIterationTime(a);
        incrementalTotal += a;
        wholeTotal += b;
    }
    state.counters["whole_file_s"] = wholeTotal / double(turn);
    state.counters["ratio"] = incrementalTotal / wholeTotal;
}

}  // namespace

int main(int argc, char ** argv)
{
    if (argc > 1 && !strcmp(argv[1], "--worker")) {
        return runWorker();
    }
    signal(SIGPIPE, SIG_IGN);
    if (!ours.start(KEST_GDK_PIXBUF_CACHE)) {
        fprintf(stderr, "the loader cache %s is missing: build the pixbufloader-kest-cache target\n", KEST_GDK_PIXBUF_CACHE);
        return 1;
    }
    heif.start(KEST_HEIF_GDK_PIXBUF_CACHE);

    static const char * still = "microsoft/Summer_Nature_4k.avif";
    static const char * grid = "microsoft/Summer_in_Tomsk_720p_5x4_grid.avif";
    static const char * layeredGrid = "apple/multilayer_examples/animals_00_multilayer_grid_a1lx.avif";
    benchmark::RegisterBenchmark("BM_NewFromFile/4k_still", BM_NewFromFile, still)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
    benchmark::RegisterBenchmark("BM_NewFromFile/5x4_grid", BM_NewFromFile, grid)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
    // The Tomsk grid stores its first tiles last; the layered grid stores them first.
    benchmark::RegisterBenchmark("BM_FirstRowsAt1MBps/5x4_grid", BM_FirstRowsAt1MBps, grid)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
    benchmark::RegisterBenchmark("BM_FirstRowsAt1MBps/layered_grid", BM_FirstRowsAt1MBps, layeredGrid)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ours.stop();
    heif.stop();
    return 0;
}
