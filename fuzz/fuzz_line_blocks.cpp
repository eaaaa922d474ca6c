// Bytes from the line into the driver's block reader: TakeEcr (select, then
// the ECR's block) or GetBlock, over a port that plays the input back on a
// virtual clock.
//
// Input: mode, ECR number, maxLen, gap position, gap length, then the bytes
// that arrive on the line.
#include "fuzz_support.h"
#include "line/com_object.h"
#include "line/line_frames.h"

#include <algorithm>
#include <memory>

using namespace pellix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::TInput in(data, size);
    const std::uint8_t mode = in.Byte();
    const int ecrNo = 1 + in.Byte() % 99;
    const int maxLen = static_cast<int>(in.Byte()) - (mode & 0x80 ? 128 : 0);
    const std::size_t gapAt = in.Byte();
    const std::uint32_t gapMs = static_cast<std::uint32_t>(in.Byte()) * 2;
    const std::string line = in.Rest();

    // One open driver per speed, kept across runs (opening one starts its
    // idle-pattern thread); each run gives its port new bytes to play back.
    static const std::uint32_t speeds[] = {1200, 4800, 9600, 38400};
    struct TLine {
        std::unique_ptr<TSimpleComObject> Com;
        fuzz::TPlaybackPort* Port = nullptr;
    };
    static TLine lines[4];
    TLine& l = lines[(mode >> 1) & 3];
    if (!l.Com) {
        l.Com = std::make_unique<TSimpleComObject>([&l]() {
            auto p = std::make_unique<fuzz::TPlaybackPort>("");
            l.Port = p.get();
            return p;
        });
        l.Com->SetSpeed(speeds[(mode >> 1) & 3]);
        l.Com->PortName = "fuzz";
        l.Com->OpenPort();
    }
    TSimpleComObject& com = *l.Com;
    fuzz::TPlaybackPort* port = l.Port;
    port->Restart(line, gapAt, gapMs);
    const std::uint8_t none = 0;
    com.WriteFileCs(&none, 0); // the last write is now, as just after opening
    std::string buffer = "stale";
    int res;
    if (mode & 1) {
        res = com.TakeEcr(ecrNo, buffer, maxLen);
        fuzz::Check(port->Out.compare(0, 6, SelectFrame(ecrNo)) == 0, "TakeEcr starts with the select frame");
    } else {
        res = com.GetBlock(buffer, maxLen, 20 + (mode >> 3) * 10);
    }
    fuzz::Check(res == crOK || res == crNAK || res == crTimeOut, "result is OK, NAK or TimeOut");
    if (res == crOK)
        fuzz::Check(buffer.size() <= static_cast<std::size_t>(std::clamp(maxLen, 0, 255)), "block fits maxLen");
    else
        fuzz::Check(buffer.empty(), "buffer empty unless OK");
    // Every answer is FF ACK or FF NAK; at most eight NAKs and one ACK.
    const std::string sent = port->Out.substr(mode & 1 ? 6 : 0);
    fuzz::Check(sent.size() % 2 == 0, "answers are two-byte frames");
    int acks = 0, naks = 0;
    for (std::size_t i = 0; i + 1 < sent.size(); i += 2) {
        fuzz::Check(static_cast<std::uint8_t>(sent[i]) == PAD, "answer starts with FF");
        const auto code = static_cast<std::uint8_t>(sent[i + 1]);
        fuzz::Check(code == ACK || code == NAK, "answer is ACK or NAK");
        (code == ACK ? acks : naks)++;
    }
    fuzz::Check(naks <= 8, "at most eight NAKs");
    fuzz::Check(acks == (res == crOK ? 1 : 0), "one ACK exactly for an accepted block");
    return 0;
}
