// The cost of line numbers per line with the settings store on a real disk
// (a temporary directory, or PELLIX_BENCH_DIR), documents of state.range(0)
// lines each (every document close is saved in all three):
// - NoSavePerLine: numbers saved only when documents close (not durable);
// - SavePerLine: every line number saved before it is passed on;
// - ReservedLines: what the program does (SaveTakenNumbers after each line).
// The counter "saves/line" is the number of saves divided by the lines.
#include "base/settings_record.h"
#include "base/settings_store.h"
#include "ecr/counters.h"
#include "service/server_state.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

using namespace pellix;

namespace {

enum class TPolicy { NoSavePerLine, SavePerLine, ReservedLines };

std::string TempStoreDir() {
    const char* base = std::getenv("PELLIX_BENCH_DIR");
    std::string pattern =
        (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) / "pellix-numbers-XXXXXX";
    return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

void Lines(benchmark::State& state, TPolicy policy) {
    const std::string dir = TempStoreDir();
    if (dir.empty()) {
        state.SkipWithError("no temporary directory");
        return;
    }
    TServerState server;
    {
        TCodeStru store(dir + "/pellix.STG", server.Settings);
        server.SetStore(&store);
        const std::int64_t perDocument = state.range(0);
        std::int64_t lines = 0, saves = 0, inDocument = 0;
        for (auto _ : state) {
            benchmark::DoNotOptimize(NextLineNo(server, 5));
            ++lines;
            if (++inDocument == perDocument) {
                CloseDocument(server, 5);
                inDocument = 0;
            }
            switch (policy) {
            case TPolicy::NoSavePerLine:
                if (inDocument == 0) {
                    server.SaveSettings();
                    ++saves;
                }
                break;
            case TPolicy::SavePerLine:
                server.SaveSettings();
                ++saves;
                break;
            case TPolicy::ReservedLines:
                saves += SaveTakenNumbers(server);
                break;
            }
        }
        state.counters["saves/line"] = static_cast<double>(saves) / static_cast<double>(lines);
        server.SetStore(nullptr);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace

BENCHMARK_CAPTURE(Lines, NoSavePerLine, TPolicy::NoSavePerLine)->Arg(10)->Arg(1000)->UseRealTime();
BENCHMARK_CAPTURE(Lines, SavePerLine, TPolicy::SavePerLine)->Arg(10)->Arg(1000)->UseRealTime();
BENCHMARK_CAPTURE(Lines, ReservedLines, TPolicy::ReservedLines)->Arg(10)->Arg(1000)->UseRealTime();

BENCHMARK_MAIN();
