// One line on a terminal, updated in place, while a program works: "frame N/T" through frames or
// cells, "file N/T" through a batch, and for a single still a spinner with the time spent. Only on
// a terminal, and only once the job has taken about a second.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

class Progress
{
public:
    // unit names what is counted ("frame", "file"). With total <= 1 a ticker thread shows the
    // time spent until finish().
    Progress(bool enabled, size_t total, const char * unit = "frame");
    ~Progress() { finish(); }
    Progress(const Progress &) = delete;
    Progress & operator=(const Progress &) = delete;

    void update(size_t done);
    // Clears the line, so that what is printed next starts on its own.
    void finish();

private:
    using Clock = std::chrono::steady_clock;

    double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
    void tick();

    bool enabled_;
    size_t total_;
    const char * unit_;
    Clock::time_point start_;
    std::atomic<bool> started_{ false };
    std::atomic<bool> stopping_{ false };
    std::thread ticker_;
};
