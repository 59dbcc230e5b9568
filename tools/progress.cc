#include "progress.h"

#include <unistd.h>

#include <cstdio>

Progress::Progress(bool enabled, size_t total) : enabled_(enabled && total > 1 && isatty(STDERR_FILENO)), total_(total), start_(Clock::now()) {}

void Progress::update(size_t done)
{
    if (!enabled_) {
        return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double rate = seconds > 0 ? done / seconds : 0;
    const double left = rate > 0 && total_ > done ? (total_ - done) / rate : 0;
    fprintf(stderr, "\rkest: frame %zu/%zu, %.2f fps, %.0f s left ", done, total_, rate, left);
    fflush(stderr);
    started_ = true;
}

void Progress::finish()
{
    if (started_) {
        fputc('\n', stderr);
        started_ = false;
    }
}
