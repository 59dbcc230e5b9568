/*
 * Draws one status line through writeLines and erases it at the end. With a total of at most one,
 * a ticker thread redraws it until finish(); with more, the caller's update() does, so the two do
 * not compete.
 */
#include "progress.h"

#include <cstdio>

#include "report.h"

namespace {

// Jobs shorter than this show nothing.
constexpr double kQuietSeconds = 1.0;
constexpr auto kTickInterval = std::chrono::milliseconds(100);

} // namespace

Progress::Progress(bool enabled, size_t total, const char * unit)
    : enabled_(enabled && progressWanted()), total_(total), unit_(unit), start_(Clock::now())
{
    if (enabled_ && total_ <= 1) {
        ticker_ = std::thread([this] { tick(); });
    }
}

void Progress::tick()
{
    static const char kSpinner[] = "|/-\\";
    for (unsigned turn = 0; !stopping_.load(); ++turn) {
        std::this_thread::sleep_for(kTickInterval);
        const double seconds = elapsed();
        if (seconds >= kQuietSeconds && !stopping_.load()) {
            char line[64];
            snprintf(line, sizeof(line), "\rkest: working %c %.1f s ", kSpinner[turn % 4], seconds);
            writeLines(line);
            started_ = true;
        }
    }
}

void Progress::update(size_t done)
{
    if (!enabled_ || total_ <= 1) {
        return;
    }
    const double seconds = elapsed();
    if (seconds < kQuietSeconds && done < total_) {
        return;
    }
    if (!started_ && done == total_ && seconds < kQuietSeconds) {
        return;
    }
    // With 30 of 120 done after 6 s, the rate is 5 per second and (120 - 30) / 5 = 18 s are left.
    // The conditions avoid dividing by zero.
    const double rate = seconds > 0 ? done / seconds : 0;
    const double left = rate > 0 && total_ > done ? (total_ - done) / rate : 0;
    char line[128];
    snprintf(line, sizeof(line), "\rkest: %s %zu/%zu, %.2f per second, %.1f s, %.0f s left ", unit_, done, total_, rate, seconds, left);
    writeLines(line);
    started_ = true;
}

void Progress::finish()
{
    // Joining first means the ticker cannot redraw the line after it is cleared; the wait is about
    // one tick at most. A second call, as from the destructor, finds nothing to do.
    if (ticker_.joinable()) {
        stopping_ = true;
        ticker_.join();
    }
    if (started_) {
        // The line is cleared: the summary that follows says what was done, and how fast.
        writeLines("\r\033[K");
        started_ = false;
    }
}
