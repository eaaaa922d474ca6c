// Fiscal printer commands end to end: a client stores a command for an ECR
// in printer mode, the real server hands it over when the simulated ECR asks
// for work, and the client hears twice: when the command went out, and when
// the ECR's next message confirms it.
#include "client/msg_decoder.h"
#include "service/client_msg.h"
#include "support/e2e_ecr_rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

namespace pellix::test {
namespace {

using namespace std::chrono_literals;
using client::TPellixClient;
using client::TReceivedMsg;

constexpr auto Bound = 15s;

// What one stored command gave.
struct THandOver {
    std::string Asked;                  // the ECR's message that was answered, as the simulator sent it
    std::string AskedNext;              // the ECR's following message
    std::size_t AskedNextAt = 0;        // its event index
    std::optional<TReceivedMsg> Handed; // first answer to the client (160, or the op itself when not kept)
    std::optional<TReceivedMsg> Final;  // final result (kept answers only)
};

// Stores a command with set/op, waits until the simulated ECR has received
// ecrSees as the answer to one of its questions, and collects what the
// client got for it.
THandOver RunCommand(TEcrRig& rig, TPellixClient& c, std::uint8_t setNo, std::uint8_t op, const std::string& text,
                     const std::string& ecrSees, bool kept = true) {
    THandOver h;
    const std::size_t mark = rig.EventMark();
    EXPECT_TRUE(c.Send(setNo, op, 7, text));
    std::size_t at = 0;
    const auto answer = rig.WaitEventText("answer", 7, ecrSees, mark, Bound, &at);
    EXPECT_TRUE(answer) << "the ECR did not receive " << ecrSees << "\n" << rig.Diagnostics();
    if (!answer)
        return h;
    if (const auto asked = rig.LastEventBefore("online", 7, at))
        h.Asked = asked->Text;
    h.Handed = NextMsg(c, Bound);
    if (kept)
        h.Final = NextMsg(c, Bound);
    if (const auto next = rig.WaitEvent("online", 7, {}, at, Bound, &h.AskedNextAt))
        h.AskedNext = next->Text;
    return h;
}

// Serial and sequence number fields of the ECR's message: "123;4;".
bool TraceWanted() { return std::getenv("PELLIX_E2E_TRACE") != nullptr; }

// A client takes set 3 with the set's password and stores a sale command;
// the ECR asks for the next sale command (kind "5") and receives it; the
// client gets operation 160 with its text, the serial and sequence numbers
// and the line and document numbers; the ECR's next message, carrying the
// next sequence number, confirms the command (operation 4, result 0). A
// second command whose confirmation repeats the sequence number ends with
// result 22. The holder of set 14 receives copies of every answer.
TEST(EcrFiscalRequests, StoredSaleCommandIsHandedOverAndConfirmedByTheNextMessage) {
    TEcrRigConfig config;
    config.SetPasswords = {{3, "PW3"}};
    config.SimTrace = TraceWanted();
    TEcrRig rig(config);
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.Connect();
    auto m = rig.Connect();
    ASSERT_TRUE(a && m);
    std::vector<std::string> transcript;
    auto noted = [&](const std::optional<TReceivedMsg>& msg, const char* who) {
        if (msg)
            transcript.push_back(std::string(who) + " <- " + client::HexBytes(msg->Raw) + "  " +
                                 client::DescribeMsg(*msg));
        return Show(msg);
    };

    EXPECT_EQ(noted(Ask(*a, 3, 1, 7, "pw3", Bound), "A"), MsgLine(3, 1, 7, 8, "")) << "the password is exact";
    EXPECT_EQ(noted(Ask(*a, 3, 1, 7, "PW3", Bound), "A"), MsgLine(3, 1, 7, 0, ""));
    EXPECT_EQ(noted(Ask(*m, 14, 1, 7, "", Bound), "M"), MsgLine(14, 1, 7, 0, ""));

    // The command is stored (QueryState 101) and nothing is answered yet.
    ASSERT_TRUE(a->Send(3, 4, 7, "abc;"));
    EXPECT_EQ(noted(Ask(*a, 3, 7, 7, "", Bound), "A"), MsgLine(3, 7, 7, 101, ""));

    // The ECR starts asking for sale commands.
    const std::size_t mark = rig.EventMark();
    ASSERT_TRUE(rig.Sim("fp 7 ask 5"));
    std::size_t at = 0;
    const auto answer = rig.WaitEvent("answer", 7, {}, mark, Bound, &at);
    ASSERT_TRUE(answer) << rig.Diagnostics();
    EXPECT_EQ(answer->Text, "ABC;") << "the answer goes out in the ECR's code, small letters as capitals";
    const auto asked = rig.LastEventBefore("online", 7, at);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->Text, "123;0;5;");

    const std::string clientText = "abc;123;0;1;1;"; // command, serial, sequence, line 1, document 1
    const auto handed = NextMsg(*a, Bound);
    EXPECT_EQ(noted(handed, "A"), MsgLine(3, 160, 7, 0, clientText));
    if (handed) {
        EXPECT_EQ(handed->Raw, std::string("\x03\xA0\x00\x07\x00", 5) + clientText);
    }
    EXPECT_EQ(noted(NextMsg(*m, Bound), "M"), MsgLine(3, 160, 7, 0, clientText));

    const auto confirmed = NextMsg(*a, Bound);
    EXPECT_EQ(noted(confirmed, "A"), MsgLine(3, 4, 7, 0, clientText));
    if (confirmed) {
        EXPECT_EQ(confirmed->Raw, std::string("\x03\x04\x00\x07\x00", 5) + clientText);
    }
    EXPECT_EQ(noted(NextMsg(*m, Bound), "M"), MsgLine(3, 4, 7, 0, clientText));
    const auto confirming = rig.WaitEvent("online", 7, {}, at, Bound);
    ASSERT_TRUE(confirming);
    EXPECT_EQ(confirming->Text, "123;1;5;");

    // Nothing is stored now: the ECR's further questions are refused.
    EXPECT_TRUE(rig.WaitLog("AskFPSell: Unknown COP: $00", Bound)) << rig.Diagnostics();
    EXPECT_EQ(noted(Ask(*a, 3, 7, 7, "", Bound), "A"), MsgLine(3, 7, 7, 0, ""));
    const std::size_t firstPartEnd = rig.EventMark();

    // Second command: the ECR's next two messages repeat one sequence number,
    // so the message after the hand-over does not confirm it.
    ASSERT_TRUE(rig.Sim("fp 7 off"));
    ASSERT_TRUE(a->Send(3, 4, 7, "def;"));
    EXPECT_EQ(noted(Ask(*a, 3, 7, 7, "", Bound), "A"), MsgLine(3, 7, 7, 101, ""));
    const std::size_t mark2 = rig.EventMark();
    ASSERT_TRUE(rig.Sim("fp 7 repeat-seq 2"));
    ASSERT_TRUE(rig.Sim("fp 7 ask 5"));
    std::size_t at2 = 0;
    const auto answer2 = rig.WaitEventText("answer", 7, "DEF;", mark2, Bound, &at2);
    ASSERT_TRUE(answer2) << rig.Diagnostics();
    const auto asked2 = rig.LastEventBefore("online", 7, at2);
    ASSERT_TRUE(asked2);
    const std::string clientText2 = "def;" + SerialSeq(asked2->Text) + "2;1;"; // line 2 of document 1
    EXPECT_EQ(noted(NextMsg(*a, Bound), "A"), MsgLine(3, 160, 7, 0, clientText2));
    EXPECT_EQ(noted(NextMsg(*m, Bound), "M"), MsgLine(3, 160, 7, 0, clientText2));
    EXPECT_EQ(noted(NextMsg(*a, Bound), "A"), MsgLine(3, 4, 7, 22, clientText2));
    EXPECT_EQ(noted(NextMsg(*m, Bound), "M"), MsgLine(3, 4, 7, 22, clientText2));
    const auto repeating = rig.WaitEvent("online", 7, {}, at2, Bound);
    ASSERT_TRUE(repeating);
    EXPECT_EQ(GetField(repeating->Text, 2), GetField(asked2->Text, 2)) << "the simulator repeated the number";
    ASSERT_TRUE(rig.Sim("fp 7 off"));

    if (TraceWanted()) {
        // The frames of the trace file from the select that the question
        // answered, up to the acknowledgement of the ECR's following block.
        const std::string frames = ReadFile(rig.SimTraceFile());
        auto printFrames = [&](const TSimEventLine& from, const TSimEventLine& to) {
            std::vector<std::string> lines;
            std::istringstream in(frames);
            for (std::string l; std::getline(in, l);) {
                const double t = std::atof(l.c_str() + 1);
                if (t >= from.Time - 0.5 && t <= to.Time + 0.5 && l.find("   idle") == std::string::npos)
                    lines.push_back(l);
            }
            const std::string first = "block 07 \"" + from.Text + "\"", last = "block 07 \"" + to.Text + "\"";
            std::size_t b = lines.size();
            for (std::size_t i = 0; i < lines.size(); ++i) // the last such block sent before the question was taken
                if (lines[i].find(first) != std::string::npos && std::atof(lines[i].c_str() + 1) <= from.Time + 0.001)
                    b = i;
            if (b == lines.size())
                return;
            while (b > 0 && lines[b - 1].find("select 07") == std::string::npos)
                --b;
            if (b > 0)
                --b;
            bool ending = false;
            for (std::size_t i = b; i < lines.size(); ++i) {
                std::cout << lines[i] << "\n";
                if (ending)
                    break;
                ending = i > b + 1 && lines[i].find(last) != std::string::npos;
            }
        };
        std::cout << "--- client messages (A holds set 3, M watches set 14) ---\n";
        for (const std::string& l : transcript)
            std::cout << l << "\n";
        std::cout << "--- simulator: first command ---\n";
        for (const TSimEventLine& ev : rig.Events(mark))
            if (ev.Time <= confirming->Time && ev.Kind != "no-answer")
                std::cout << ev.Line << "\n";
        printFrames(*asked, *confirming);
        std::cout << "--- simulator: second command ---\n";
        for (const TSimEventLine& ev : rig.Events(std::max(mark2, firstPartEnd)))
            if (ev.Time <= repeating->Time && ev.Kind != "no-answer")
                std::cout << ev.Line << "\n";
        printFrames(*asked2, *repeating);
    }
}

// Commands that the ECR's question does not accept are refused with a log
// line and stay stored; the question that accepts them gets them, with the
// first line number (the refusals took none).
TEST(EcrFiscalRequests, CommandTheQuestionDoesNotAcceptStaysStored) {
    TEcrRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{3, 7}});
    ASSERT_TRUE(a) << rig.Failure();

    // A print command (COP 5) while the ECR asks for sale commands.
    ASSERT_TRUE(a->Send(3, 5, 7, "P1;"));
    ASSERT_EQ(Show(Ask(*a, 3, 7, 7, "", Bound)), MsgLine(3, 7, 7, 101, ""));
    const std::size_t mark = rig.EventMark();
    ASSERT_TRUE(rig.Sim("fp 7 ask 5"));
    // The ECR asks again on every poll; the log keeps the first line only
    // (repeats are summed up at most once a minute).
    ASSERT_TRUE(rig.WaitLog("AskFPSell: Unknown COP: $05", Bound)) << rig.Diagnostics();
    EXPECT_EQ(Show(Ask(*a, 3, 7, 7, "", Bound)), MsgLine(3, 7, 7, 101, ""));
    EXPECT_TRUE(rig.EventsOf("answer", 7, mark).empty()) << rig.Diagnostics();
    EXPECT_TRUE(rig.WaitEvent("no-answer", 7, {}, mark, Bound)) << "the ECR is released";

    // The print question takes it.
    const std::size_t mark2 = rig.EventMark();
    ASSERT_TRUE(rig.Sim("fp 7 ask 6"));
    std::size_t at = 0;
    ASSERT_TRUE(rig.WaitEventText("answer", 7, "P1;", mark2, Bound, &at)) << rig.Diagnostics();
    const auto asked = rig.LastEventBefore("online", 7, at);
    ASSERT_TRUE(asked);
    EXPECT_EQ(GetField(asked->Text, 3), "6");
    const std::string text = "P1;" + SerialSeq(asked->Text) + "1;1;";
    EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(3, 160, 7, 0, text));
    EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(3, 5, 7, 0, text));
    ASSERT_TRUE(rig.WaitLog("AskFPPrint: Unknown COP: $00", Bound)) << rig.Diagnostics();

    // A sale command (COP 4) while the ECR asks to print.
    ASSERT_TRUE(a->Send(3, 4, 7, "S1;"));
    ASSERT_TRUE(rig.WaitLog("AskFPPrint: Unknown COP: $04", Bound)) << rig.Diagnostics();
    EXPECT_EQ(Show(Ask(*a, 3, 7, 7, "", Bound)), MsgLine(3, 7, 7, 101, ""));

    // The receipt question (kind "A") takes it as a line: "L;" + text.
    const std::size_t mark3 = rig.EventMark();
    ASSERT_TRUE(rig.Sim("fp 7 ask A"));
    std::size_t at3 = 0;
    ASSERT_TRUE(rig.WaitEventText("answer", 7, "L;S1;", mark3, Bound, &at3)) << rig.Diagnostics();
    const auto asked3 = rig.LastEventBefore("online", 7, at3);
    ASSERT_TRUE(asked3);
    const std::string text3 = "S1;" + SerialSeq(asked3->Text) + "2;1;";
    EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(3, 160, 7, 0, text3));
    EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(3, 4, 7, 0, text3));

    // With nothing stored the receipt question is released without a log line.
    std::size_t confirmAt = 0;
    ASSERT_TRUE(rig.WaitEvent("online", 7, {}, at3, Bound, &confirmAt));
    ASSERT_TRUE(rig.WaitEvent("no-answer", 7, {}, confirmAt + 1, Bound));
    ASSERT_TRUE(rig.WaitEvent("online", 7, {}, confirmAt + 1, Bound)) << "the ECR goes on asking";
    ASSERT_TRUE(rig.Sim("fp 7 off"));
    EXPECT_EQ(rig.CountInLog("AskRec"), 0u) << rig.Log();
    EXPECT_EQ(rig.EventsOf("answer", 7, at3 + 1).size(), 0u);
}

// A sale end (COP 6) to the sale question: the ECR receives the fixed
// closing line, the client's text carries the closed document, and the next
// command belongs to the next document, from line 1.
TEST(EcrFiscalRequests, SaleEndClosesTheDocument) {
    TEcrRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{3, 7}});
    ASSERT_TRUE(a) << rig.Failure();
    ASSERT_TRUE(rig.Sim("fp 7 ask 5"));

    const THandOver sale = RunCommand(rig, *a, 3, 4, "S1;", "S1;");
    EXPECT_EQ(Show(sale.Handed), MsgLine(3, 160, 7, 0, "S1;" + SerialSeq(sale.Asked) + "1;1;"));
    EXPECT_EQ(Show(sale.Final), MsgLine(3, 4, 7, 0, "S1;" + SerialSeq(sale.Asked) + "1;1;"));

    const THandOver end = RunCommand(rig, *a, 3, 6, "", "0;;;;;;2;0;0;");
    EXPECT_EQ(Show(end.Handed), MsgLine(3, 160, 7, 0, SerialSeq(end.Asked) + "2;1;"));
    EXPECT_EQ(Show(end.Final), MsgLine(3, 6, 7, 0, SerialSeq(end.Asked) + "2;1;"));

    const THandOver next = RunCommand(rig, *a, 3, 4, "S2;", "S2;");
    EXPECT_EQ(Show(next.Handed), MsgLine(3, 160, 7, 0, "S2;" + SerialSeq(next.Asked) + "1;2;"));
    EXPECT_EQ(Show(next.Final), MsgLine(3, 4, 7, 0, "S2;" + SerialSeq(next.Asked) + "1;2;"));
    ASSERT_TRUE(rig.Sim("fp 7 off"));
}

// A hand-over that the line fails (the ECR refuses the answer block every
// time, or never acknowledges it) is reported at once with operation 0 and
// the line's result code; the answer stays kept, and the ECR's next message,
// which repeats its sequence number as an ECR does after an unanswered
// question, settles it with result 22.
TEST(EcrFiscalRequests, HandOverFailedOnTheLineIsReportedAndSettledByTheNextMessage) {
    TEcrRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{3, 7}});
    ASSERT_TRUE(a) << rig.Failure();

    struct TCase {
        std::string Fault, Text;
        std::uint8_t Res;
        std::size_t Sends; // how often the ECR saw the answer block
    };
    int line = 1;
    for (const TCase& c : {TCase{"nak always", "S1;", 17, 9}, TCase{"noack", "S2;", 10, 1}}) {
        SCOPED_TRACE(c.Fault);
        ASSERT_TRUE(rig.Sim("fp 7 off"));
        ASSERT_TRUE(a->Send(3, 4, 7, c.Text));
        ASSERT_EQ(Show(Ask(*a, 3, 7, 7, "", Bound)), MsgLine(3, 7, 7, 101, ""));
        const std::size_t mark = rig.EventMark();
        ASSERT_TRUE(rig.Sim("fault 7 " + c.Fault));
        ASSERT_TRUE(rig.Sim("fp 7 repeat-seq 2"));
        ASSERT_TRUE(rig.Sim("fp 7 ask 5"));
        const auto failed = NextMsg(*a, Bound);
        ASSERT_TRUE(failed) << rig.Diagnostics();
        std::size_t faultAt = 0;
        ASSERT_TRUE(rig.WaitEvent("fault", 7, {}, mark, Bound, &faultAt));
        const auto asked = rig.LastEventBefore("online", 7, faultAt);
        ASSERT_TRUE(asked);
        const std::string text = c.Text + SerialSeq(asked->Text) + std::to_string(line++) + ";1;";
        EXPECT_EQ(MsgLine(*failed), MsgLine(3, 0, 7, c.Res, text));
        EXPECT_EQ(rig.WaitEventCount("fault", 7, c.Fault.substr(0, c.Fault.find(' ')), mark, c.Sends, Bound), c.Sends);
        EXPECT_TRUE(rig.EventsOf("answer", 7, mark).empty());
        ASSERT_TRUE(rig.Sim("fault 7 clear"));
        EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(3, 4, 7, 22, text)) << rig.Diagnostics();
    }
    ASSERT_TRUE(rig.Sim("fp 7 off"));
}

// The final result follows the sequence numbers of the ECR's two messages:
// 9 then 0 confirms, a repeated or skipped number does not; any next message
// settles the kept answer, also one of an unknown kind. Single questions are
// queued here instead of printer mode, so each number is exactly as chosen.
TEST(EcrFiscalRequests, FinalResultFollowsTheSequenceNumbers) {
    TEcrRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{3, 7}});
    ASSERT_TRUE(a) << rig.Failure();

    struct TCase {
        int Seq;                  // of the question that gets the command
        std::string ConfirmSetup; // simulator command before the next message
        std::string ConfirmKind;
        int ConfirmSeq;
        std::uint8_t Res;
        int Lines; // line numbers the next message takes
    };
    const TCase cases[] = {
        {9, "", "0", 0, 0, 1},                   // 9 -> 0: the number wraps
        {3, "fp 7 repeat-seq 1", "0", 3, 22, 1}, // the same number again
        {4, "seq 7 6", "G", 6, 22, 0},           // a number skipped; an unknown kind settles too
        {5, "", "G", 6, 0, 0},
    };
    int line = 1;
    for (const TCase& c : cases) {
        SCOPED_TRACE("question " + std::to_string(c.Seq) + ", next message " + c.ConfirmKind + " " +
                     std::to_string(c.ConfirmSeq));
        const std::string cmd = "W" + std::to_string(c.Seq) + ";";
        ASSERT_TRUE(a->Send(3, 4, 7, cmd));
        ASSERT_EQ(Show(Ask(*a, 3, 7, 7, "", Bound)), MsgLine(3, 7, 7, 101, ""));
        const std::size_t mark = rig.EventMark();
        ASSERT_TRUE(rig.Sim("seq 7 " + std::to_string(c.Seq)));
        ASSERT_TRUE(rig.Sim("online 7 5"));
        const std::string asked = "123;" + std::to_string(c.Seq) + ";5;";
        ASSERT_TRUE(rig.WaitEventText("online", 7, asked, mark, Bound)) << rig.Diagnostics();
        ASSERT_TRUE(rig.WaitEventText("answer", 7, cmd, mark, Bound)) << rig.Diagnostics();
        const std::string text = cmd + "123;" + std::to_string(c.Seq) + ";" + std::to_string(line++) + ";1;";
        EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(3, 160, 7, 0, text));

        if (!c.ConfirmSetup.empty()) {
            ASSERT_TRUE(rig.Sim(c.ConfirmSetup));
        }
        const std::size_t mark2 = rig.EventMark();
        ASSERT_TRUE(rig.Sim("online 7 " + c.ConfirmKind + " C" + std::to_string(c.Seq) + ";"));
        const auto next = rig.WaitEvent("online", 7, {}, mark2, Bound);
        ASSERT_TRUE(next) << rig.Diagnostics();
        EXPECT_EQ(GetField(next->Text, 2), std::to_string(c.ConfirmSeq));
        EXPECT_EQ(Show(NextMsg(*a, Bound)), MsgLine(3, 4, 7, c.Res, text));
        line += c.Lines;
    }
    EXPECT_EQ(rig.CountInLog("Unknown message from ECR 7"), 2u) << rig.Log();
}

// Long commands: up to the longest command of sets 3 and 13 that one block
// carries whole at 4800 baud in every question (249 characters, less the two
// of "L;" the receipt question puts before it) the ECR receives the whole
// command; the client's text, command plus numbers, is cut to the 250 bytes a
// client message holds.
TEST(EcrFiscalRequests, LongCommandIsHandedOverWhole) {
    TEcrRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{3, 7}});
    ASSERT_TRUE(a) << rig.Failure();
    ASSERT_TRUE(rig.Sim("fp 7 ask 5"));
    int line = 1;
    for (std::size_t n : {200u, 240u, 247u}) {
        SCOPED_TRACE(n);
        const std::string cmd = std::string(n - 1, 'S') + ";";
        const THandOver h = RunCommand(rig, *a, 3, 4, cmd, cmd);
        const std::string text = (cmd + SerialSeq(h.Asked) + std::to_string(line++) + ";1;").substr(0, 250);
        EXPECT_EQ(Show(h.Handed), MsgLine(3, 160, 7, 0, text));
        EXPECT_EQ(Show(h.Final), MsgLine(3, 4, 7, 0, text));
    }
    ASSERT_TRUE(rig.Sim("fp 7 off"));
}

// Every command of the receipt question (kind "A") through set 13, in one
// receipt: what the ECR receives, which line and document numbers the client
// sees (a line number only peeked for COP 10 and 11, twice the same), the
// document closed by COP 6 without text, and COP 12, which is answered once
// and not kept.
TEST(EcrFiscalRequests, ReceiptQuestionCommands) {
    TEcrRig rig;
    ASSERT_TRUE(rig.Start()) << rig.Failure();
    auto a = rig.ConnectHolding({{13, 7}});
    ASSERT_TRUE(a) << rig.Failure();
    ASSERT_TRUE(rig.Sim("fp 7 ask A"));

    struct TCase {
        std::uint8_t Op;
        std::string Text, EcrSees;
        int Line, Doc;
    };
    const TCase cases[] = {
        {4, "A1;", "L;A1;", 1, 1},     {10, "", "H;;;;;;", 2, 1},     {10, "", "H;;;;;;", 2, 1},
        {11, "", "F;;;;;;", 2, 1},     {8, "5.00;", "C;5.00;", 2, 1}, {6, "1;", "E;1;", 3, 1},
        {9, "INFO;", "I;INFO;", 4, 1}, {5, "X;", "X;X;", 5, 1},       {6, "", "E;0;;;;;", 6, 1},
        {4, "B;", "L;B;", 1, 2},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE("COP " + std::to_string(c.Op) + " \"" + c.Text + "\"");
        const THandOver h = RunCommand(rig, *a, 13, c.Op, c.Text, c.EcrSees);
        const std::string text =
            c.Text + SerialSeq(h.Asked) + std::to_string(c.Line) + ";" + std::to_string(c.Doc) + ";";
        EXPECT_EQ(GetField(h.Asked, 3), "A");
        EXPECT_EQ(Show(h.Handed), MsgLine(13, 160, 7, 0, text));
        EXPECT_EQ(Show(h.Final), MsgLine(13, c.Op, 7, 0, text));
    }

    // COP 12: field 3 of the question selects the answer and comes back in
    // plain decimal; one answer with operation 12, nothing kept.
    struct TCase12 {
        std::string AskData, EcrSees, Field3;
    };
    // A value beyond a byte (300) is taken as 0.
    for (const TCase12& c :
         {TCase12{"007;", "H;;;;;;", "7"}, TCase12{";", "F;;;;;;", "0"}, TCase12{"300;", "F;;;;;;", "0"}}) {
        SCOPED_TRACE("COP 12 asked with " + c.AskData);
        const std::size_t mark = rig.EventMark();
        ASSERT_TRUE(rig.Sim("fp 7 ask A " + c.AskData));
        ASSERT_TRUE(rig.WaitEvent(
            "online", 7,
            [&](const std::string& t) { return t.size() > c.AskData.size() && t.ends_with("A;" + c.AskData); }, mark,
            Bound))
            << rig.Diagnostics();
        const THandOver h = RunCommand(rig, *a, 13, 12, "", c.EcrSees, false);
        EXPECT_EQ(h.Asked.substr(h.Asked.size() - c.AskData.size()), c.AskData);
        EXPECT_EQ(Show(h.Handed), MsgLine(13, 12, 7, 0, SerialSeq(h.Asked) + c.Field3 + ";2;2;")) << rig.Diagnostics();
        // The ECR's next message is handled (released) without a final result:
        // the query's answer is the next thing the client receives.
        ASSERT_FALSE(h.AskedNext.empty());
        ASSERT_TRUE(rig.WaitEvent("no-answer", 7, {}, h.AskedNextAt, Bound));
        EXPECT_EQ(Show(Ask(*a, 13, 7, 7, "", Bound)), MsgLine(13, 7, 7, 0, ""));
    }
    ASSERT_TRUE(rig.Sim("fp 7 off"));
}

} // namespace
} // namespace pellix::test
