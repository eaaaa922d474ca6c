// Client messages into the dispatcher with a live request table: the input is
// cut into messages from up to 40 clients, with disconnects in between, sent
// to a recording sender and a poll control that keeps its ECR list.
//
// Input records: a client byte (>= 0xF0: that client disconnects), then a
// length byte and the message (without its wire length byte).
#include "base/settings_record.h"
#include "fuzz_support.h"
#include "service/request_table.h"
#include "support/service_fakes.h"

#include <memory>
#include <mutex>
#include <set>

using namespace pellix;

namespace {

constexpr int ClientCount = 40;

// The poll list holds exactly the ECRs with users; the line is active while
// there is one.
void CheckRegistrations(TRequestTable& table, const test::TFakePollControl& poll) {
    TTableAccess t = table.Lock();
    std::set<std::int32_t> used;
    for (int e = 1; e <= 99; ++e)
        if (t.Ecrs()[e].Users > 0)
            used.insert(e);
    const auto listed = poll.EcrList();
    fuzz::Check(std::set<std::int32_t>(listed.begin(), listed.end()) == used, "poll list == ECRs with users");
    fuzz::Check(t.LineActive() == !used.empty(), "LineActive == some ECR has users");
    fuzz::Check(poll.NoiseOn() == !used.empty(), "idle pattern on while an ECR has users");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto server = std::make_unique<TServerState>();
    const auto table = std::make_unique<TRequestTable>(*server);
    test::TFakeClientSender sender;
    test::TFakePollControl poll;
    fuzz::TInput in(data, size);
    std::set<std::uint16_t> seen; // releasing a client that never spoke changes nothing

    while (!in.Empty()) {
        const std::uint8_t who = in.Byte();
        const auto id = static_cast<std::uint16_t>(1 + who % ClientCount);
        seen.insert(id);
        if (who >= 0xF0) {
            table->ReleaseClient(&poll, id);
        } else {
            const std::string msg = in.ShortText();
            table->DispatchClientMsg(&sender, &poll, id, msg);
        }
        for (const auto& m : sender.Take()) {
            fuzz::Check(m.Id >= 1 && m.Id <= ClientCount, "answers go to connected clients");
            fuzz::Check(m.Msg.size() >= 5 && m.Msg.size() <= 255, "answer is 5..255 bytes");
        }
        CheckRegistrations(*table, poll);
    }

    // Everybody leaves: nothing may stay held or registered.
    for (const std::uint16_t id : seen)
        table->ReleaseClient(&poll, id);
    {
        TTableAccess t = table->Lock();
        for (int e = 1; e <= 99; ++e) {
            fuzz::Check(t.Ecrs()[e].Users == 0, "no users after every client left");
            for (int s = 1; s <= 14; ++s)
                fuzz::Check(t.Slot(e, s).ClientID == 0, "no set held after every client left");
        }
    }
    CheckRegistrations(*table, poll);
    return 0;
}
