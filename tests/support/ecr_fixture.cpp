#include "support/ecr_fixture.h"

#include "base/event_log.h"
#include "base/settings_record.h"
#include "base/settings_store.h"
#include "ecr/inline_commands.h"
#include "ecr/online_messages.h"
#include "service/request_table.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pellix::test {

void TEcrTest::SetUp() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellix-ecr-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    Dir = pattern;
    CloseLog();
    SetLogLocation(Dir + "/pellix", "pellix");
    ASSERT_EQ(OpenLog(), lrOK);
}

void TEcrTest::TearDown() {
    State.SetStore(nullptr);
    CloseLog();
    std::error_code ec;
    std::filesystem::remove_all(Dir, ec);
}

void TEcrTest::Hold(std::uint8_t ecrNo, std::uint8_t setNo, std::uint16_t id) {
    Table.Lock().HoldSlot(ecrNo, setNo, id);
}

void TEcrTest::Store(std::uint8_t ecrNo, std::uint8_t setNo, std::uint8_t op, const std::string& text) {
    Table.Lock().StoreRequest(ecrNo, setNo, op, text);
}

TLineDecision TEcrTest::Online(std::uint8_t ecrNo, const std::string& msg) {
    return Run([&](TTableAccess& t) { return HandleOnlineMessage(t, ecrNo, msg); });
}

TLineDecision TEcrTest::InlineMessage(std::uint8_t ecrNo, const std::string& msg) {
    return Run([&](TTableAccess& t) { return HandleInlineMessage(t, ecrNo, msg); });
}

void TEcrTest::InlineAnswerSent(std::uint8_t ecrNo, int res) {
    Run([&](TTableAccess& t) { return HandleInlineAnswerSent(t, ecrNo, res); });
}

void TEcrTest::InlineReply(std::uint8_t ecrNo, int res, const std::string& msg) {
    Run([&](TTableAccess& t) { return HandleInlineReply(t, ecrNo, res, msg); });
}

void TEcrTest::OnlineAnswerSent(int res) {
    Run([&](TTableAccess& t) { return HandleOnlineAnswerSent(t, res); });
}

void TEcrTest::AnswerTimeout(std::uint8_t ecrNo) {
    Run([&](TTableAccess& t) { return HandleAnswerTimeout(t, ecrNo); });
}

std::vector<std::string> TEcrTest::LogTexts() const {
    std::ifstream in(LogFileName(), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    std::vector<std::string> out;
    const std::string prefix = " pellix: ";
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        const std::size_t p = line.find(prefix);
        out.push_back(p == std::string::npos ? line : line.substr(p + prefix.size()));
        pos = end + 1;
    }
    return out;
}

int TEcrTest::LogCount(const std::string& text) const {
    int n = 0;
    for (const std::string& line : LogTexts())
        if (line == text)
            ++n;
    return n;
}

TSentMsg SentMsg(std::uint16_t id, std::uint8_t setNo, std::uint8_t opCode, std::uint8_t ecrNo, std::uint8_t resCode,
                 const std::string& payload) {
    return {id, BuildClientMsg(setNo, opCode, 0, ecrNo, resCode, payload)};
}

TPollCall CancelCall() { return {TPollCallKind::CancelAnswer, 0, {}}; }
TPollCall OnlineAnswerCall(const std::string& text) { return {TPollCallKind::SetOnlineAnswer, 0, text}; }

void PrintTo(const TLineDecision& d, std::ostream* os) {
    static const char* const kinds[] = {"Release", "Answer", "AwaitReply"};
    *os << kinds[d.Kind];
    if (d.Kind == TLineDecision::ldAnswer)
        *os << "(\"" << d.Text << "\")";
}

} // namespace pellix::test
