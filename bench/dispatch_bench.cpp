// In-process costs: one query-state request through the dispatcher, a take
// and release of a set, and building/parsing a client message.
#include "base/settings_record.h"
#include "service/client_msg.h"
#include "service/request_table.h"
#include "support/service_fakes.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace pellix;

static void BM_DispatchQueryState(benchmark::State& state) {
    const auto server = std::make_unique<TServerState>();
    const auto table = std::make_unique<TRequestTable>(*server);
    test::TFakeClientSender sender;
    test::TFakePollControl poll;
    const std::string msg("\x01\x07\x00\x07\x00", 5);
    for (auto _ : state) {
        table->DispatchClientMsg(&sender, &poll, 1, msg);
        if (sender.Count() > 4096)
            sender.Clear();
    }
}
BENCHMARK(BM_DispatchQueryState);

static void BM_TakeAndReleaseSet(benchmark::State& state) {
    const auto server = std::make_unique<TServerState>();
    const auto table = std::make_unique<TRequestTable>(*server);
    test::TFakeClientSender sender;
    test::TFakePollControl poll;
    const std::string take("\x01\x01\x00\x07\x00", 5);
    for (auto _ : state) {
        table->DispatchClientMsg(&sender, &poll, 1, take);
        table->ReleaseClient(&poll, 1);
        if (sender.Count() > 4096) {
            sender.Clear();
            poll.ClearCalls();
        }
    }
}
BENCHMARK(BM_TakeAndReleaseSet);

static void BM_BuildAndParseClientMsg(benchmark::State& state) {
    const std::string payload = "1234567;3;5;S;1;100;2.50;";
    for (auto _ : state) {
        const auto m = ParseClientMsg(BuildClientMsg(3, 4, 0, 7, 0, payload));
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_BuildAndParseClientMsg);

BENCHMARK_MAIN();
