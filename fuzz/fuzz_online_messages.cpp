// ECR messages into the poll thread's handlers: online messages, inline
// messages, delivery results and the answer time-out, on one ECR whose sets
// are held, with kept answers, stored requests, a waiting answer and an
// awaited reply prepared from the input's first bytes.
//
// Input: ECR, held sets (2 bytes), kept answers (2 bytes), set 5 operation,
// flags, last sequence number, then records: kind byte, length byte, text.
#include "base/settings_record.h"
#include "ecr/inline_commands.h"
#include "ecr/online_messages.h"
#include "fuzz_support.h"
#include "service/request_table.h"

#include <memory>

using namespace pellix;

namespace {
constexpr std::uint16_t IdBase = 100; // set n is held by client 100 + n
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto server = std::make_unique<TServerState>();
    const auto table = std::make_unique<TRequestTable>(*server);
    fuzz::TInput in(data, size);

    const std::uint8_t ecrNo = static_cast<std::uint8_t>(1 + in.Byte() % 99);
    const unsigned held = in.Byte() | (in.Byte() << 8);
    const unsigned kept = in.Byte() | (in.Byte() << 8);
    const std::uint8_t inlineOp = in.Byte() % 13;
    const std::uint8_t flags = in.Byte();
    const std::uint8_t lastSeq = in.Byte() % 10;
    {
        TTableAccess t = table->Lock();
        t.SwapLastSeq(ecrNo, lastSeq);
        for (int s = 1; s <= 14; ++s) {
            const auto set = static_cast<std::uint8_t>(s);
            if (held & (1u << (s - 1)))
                t.HoldSlot(ecrNo, set, static_cast<std::uint16_t>(IdBase + s));
            if (kept & (1u << (s - 1)))
                t.KeepAnswer(ecrNo, set, static_cast<std::uint8_t>(s % 2 ? 4 : 3), "7;1;kept;");
        }
        if (inlineOp != 0) {
            t.StoreRequest(ecrNo, 5, inlineOp, "1;2;inline;");
        }
        if (flags & 1) {
            t.StoreRequest(ecrNo, 13, 4, "S;1;100;2.50;");
            if (flags & 2)
                t.MarkHandedOver(ecrNo, 13);
        }
    }
    if (flags & 4)
        table->Lock().SetWaitRes(static_cast<std::uint8_t>(1 + (flags >> 4) % 14),
                                 static_cast<std::uint8_t>(1 + lastSeq), ecrNo, "1;waiting;");
    if (flags & 8)
        table->Lock().SetAwaitedReply(ecrNo, static_cast<std::uint8_t>(1 + (flags >> 4) % 14));

    while (!in.Empty()) {
        const std::uint8_t kind = in.Byte();
        const int res = (kind >> 3) % 5 - 1; // -1..3
        const std::string text = in.ShortText();
        TEcrOutcome out = [&] {
            TTableAccess t = table->Lock();
            switch (kind % 6) {
            case 0:
                return HandleOnlineMessage(t, ecrNo, text);
            case 1:
                return HandleInlineMessage(t, ecrNo, text);
            case 2:
                return HandleInlineAnswerSent(t, ecrNo, res);
            case 3:
                return HandleInlineReply(t, ecrNo, res, text);
            case 4:
                return HandleOnlineAnswerSent(t, res);
            default:
                return HandleAnswerTimeout(t, ecrNo);
            }
        }();
        for (const TClientMsgOut& m : out.Messages.Take()) {
            fuzz::Check(m.ID > IdBase && m.ID <= IdBase + 14, "messages go to holders of the ECR's sets");
            fuzz::Check(m.Msg.size() >= 5 && m.Msg.size() <= 255, "message is 5..255 bytes");
            fuzz::Check(static_cast<std::uint8_t>(m.Msg[3]) == ecrNo, "message names the ECR");
        }
        fuzz::Check(out.Decision.Text.size() <= 255, "answer to the ECR is a short text");
    }
    return 0;
}
