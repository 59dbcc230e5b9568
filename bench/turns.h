// Alternating turns: libkest and a peer run one after the other inside one benchmark, so that both
// see the same machine; the benchmark's time is libkest's and the counters compare the two.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>

// Seconds one call of run takes.
template <typename Run>
double secondsOf(Run && run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The totals of every turn as "ours_ms", "peer_ms" (per turn), "ratio" (ours / peer), and the
// sizes of the last turn's outputs as "ours_bytes", "peer_bytes" and "size_ratio".
inline void reportTurns(benchmark::State & state, double oursSeconds, double peerSeconds, size_t oursBytes, size_t peerBytes)
{
    const double turns = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = 1000 * oursSeconds / turns;
    state.counters["peer_ms"] = 1000 * peerSeconds / turns;
    state.counters["ratio"] = oursSeconds / peerSeconds;
    state.counters["ours_bytes"] = static_cast<double>(oursBytes);
    state.counters["peer_bytes"] = static_cast<double>(peerBytes);
    state.counters["size_ratio"] = static_cast<double>(oursBytes) / static_cast<double>(peerBytes);
}
