// One line on a terminal, updated in place, while a program works through frames or cells.
#pragma once

#include <chrono>
#include <cstddef>

// Shows "frame N/T, rate, time left" on standard error when enabled, there is more than one
// frame and standard error is a terminal; silent otherwise.
class Progress
{
public:
    Progress(bool enabled, size_t total);
    ~Progress() { finish(); }
    Progress(const Progress &) = delete;
    Progress & operator=(const Progress &) = delete;

    void update(size_t done);
    // Ends the line, so that what is printed next starts on its own.
    void finish();

private:
    using Clock = std::chrono::steady_clock;

    bool enabled_;
    size_t total_;
    Clock::time_point start_;
    bool started_ = false;
};
