// The server's figures in the Prometheus text format (version 0.0.4), for
// /metrics. The caller takes a snapshot of its counters; this only writes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pellix {

struct TEcrMetrics {
    int Ecr = 0; // its logical number
    std::uint64_t Polls = 0;
    std::uint64_t Answers = 0;
    std::uint64_t NoAnswer = 0;
    std::uint64_t Naks = 0;
    std::uint64_t BadCrc = 0;
    std::uint64_t Resends = 0;
};

struct TMetricsSnapshot {
    std::vector<TEcrMetrics> Ecrs; // the ECRs served, by number
    bool LineUp = false;
    std::uint64_t LineFailedOpens = 0;
    int ClientsConnected = 0;
    std::uint64_t Relays = 0;
    std::uint64_t JournalLastSeq = 0;
    std::uint64_t JournalFailures = 0; // events that could not be journaled
    std::string Version;
};

// The content type /metrics is served with.
constexpr const char* MetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string MetricsText(const TMetricsSnapshot& s);

} // namespace pellix
