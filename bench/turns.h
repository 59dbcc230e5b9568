// Alternating turns: libkest and a peer run one after the other inside one benchmark, so that both
// see the same machine; the benchmark's time is libkest's and the counters compare the two.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <ctime>

struct TurnTime {
    double wall = 0; // seconds
    double cpu = 0; // processor seconds of this process and of the programs it ran meanwhile
};

inline double processorSeconds()
{
    timespec self = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &self);
    rusage children = {};
    getrusage(RUSAGE_CHILDREN, &children);
    const auto seconds = [](const timeval & t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
    return static_cast<double>(self.tv_sec) + 1e-9 * static_cast<double>(self.tv_nsec) + seconds(children.ru_utime) + seconds(children.ru_stime);
}

// The time one call of run takes. On a loaded machine the processor time is the steadier figure.
template <typename Run>
TurnTime timeOf(Run && run)
{
    const double cpuStart = processorSeconds();
    const auto start = std::chrono::steady_clock::now();
    run();
    TurnTime time;
    time.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    time.cpu = processorSeconds() - cpuStart;
    return time;
}

struct TurnTotals {
    TurnTime ours;
    TurnTime peer;

    // Adds one turn of each; returns ours, for the benchmark's manual time.
    double add(const TurnTime & oursTurn, const TurnTime & peerTurn)
    {
        ours.wall += oursTurn.wall;
        ours.cpu += oursTurn.cpu;
        peer.wall += peerTurn.wall;
        peer.cpu += peerTurn.cpu;
        return oursTurn.wall;
    }
};

// The totals of every turn as "ours_ms", "peer_ms" (wall, per turn), "ratio" (ours / peer, wall)
// and "cpu_ratio" (the same for processor time), and the sizes of the last turn's outputs as
// "ours_bytes", "peer_bytes" and "size_ratio".
inline void reportTurns(benchmark::State & state, const TurnTotals & totals, size_t oursBytes, size_t peerBytes)
{
    const double turns = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = 1000 * totals.ours.wall / turns;
    state.counters["peer_ms"] = 1000 * totals.peer.wall / turns;
    state.counters["ratio"] = totals.ours.wall / totals.peer.wall;
    state.counters["cpu_ratio"] = totals.ours.cpu / totals.peer.cpu;
    state.counters["ours_bytes"] = static_cast<double>(oursBytes);
    state.counters["peer_bytes"] = static_cast<double>(peerBytes);
    state.counters["size_ratio"] = static_cast<double>(oursBytes) / static_cast<double>(peerBytes);
}
