#include "client/client_script.h"

#include "client/msg_decoder.h"

#include "service/system_texts.h"

#include <algorithm>
#include <cctype>
#include <thread>

namespace pellix::client {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The next blank-separated token from pos; empty at the end of the line.
std::string NextToken(const std::string& line, std::size_t& pos) {
    while (pos < line.size() && IsBlank(line[pos]))
        ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && !IsBlank(line[pos]))
        ++pos;
    return line.substr(start, pos - start);
}

// The rest of the line from pos without leading and trailing blanks.
std::string RestOfLine(const std::string& line, std::size_t pos) {
    while (pos < line.size() && IsBlank(line[pos]))
        ++pos;
    std::size_t end = line.size();
    while (end > pos && IsBlank(line[end - 1]))
        --end;
    return line.substr(pos, end - pos);
}

// True when only blanks or a "#" comment follow pos.
bool NothingMore(const std::string& line, std::size_t pos) {
    std::size_t p = pos;
    const std::string t = NextToken(line, p);
    return t.empty() || t[0] == '#';
}

std::string Seconds(std::chrono::milliseconds d) {
    const auto ms = d.count();
    std::string s = std::to_string(ms / 1000);
    if (ms % 1000)
        s += "." + std::to_string(1000 + ms % 1000).substr(1);
    return s + " s";
}

// Takes one message within slices of at most 100 ms so that Ctrl-C is seen.
enum class TTake { Got, TimeOut, Closed, Interrupted };

TTake TakeOne(TPellixClient& client, Clock::time_point deadline, const TRunOptions& opts, TReceivedMsg& out) {
    for (;;) {
        if (opts.Interrupted && opts.Interrupted())
            return TTake::Interrupted;
        const auto now = Clock::now();
        const auto slice = deadline == Clock::time_point::max()
                               ? 100ms
                               : std::min<std::chrono::milliseconds>(
                                     100ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
        auto got = client.WaitFor(1, std::max<std::chrono::milliseconds>(slice, 0ms));
        if (!got.empty()) {
            out = std::move(got.front());
            return TTake::Got;
        }
        if (client.PeerClosed() || !client.Connected())
            return TTake::Closed;
        if (Clock::now() >= deadline)
            return TTake::TimeOut;
    }
}

int ListenImpl(TPellixClient& client, std::optional<std::chrono::milliseconds> duration, std::ostream& out,
               const TRunOptions& opts, std::optional<TReceivedMsg>* last) {
    const auto deadline = duration ? Clock::now() + *duration : Clock::time_point::max();
    for (;;) {
        TReceivedMsg m;
        switch (TakeOne(client, deadline, opts, m)) {
        case TTake::Got:
            out << FormatReceived(m, opts.Raw) << std::endl;
            if (last)
                *last = std::move(m);
            break;
        case TTake::TimeOut:
        case TTake::Interrupted:
            return 0;
        case TTake::Closed:
            return 1;
        }
    }
}

bool ExpectField(const std::string& f) {
    return f == "set" || f == "op" || f == "ecr" || f == "spare" || f == "result" || f == "payload";
}

int FieldOf(const TClientMsg& m, const std::string& f) {
    if (f == "set")
        return m.SetNo;
    if (f == "op")
        return m.OpCode;
    if (f == "ecr")
        return m.EcrNo;
    if (f == "spare")
        return m.Spare;
    return m.ResCode;
}

} // namespace

bool ParseDuration(const std::string& text, std::chrono::milliseconds& out) {
    std::size_t i = 0;
    long long whole = 0;
    long long frac = 0, fracScale = 1;
    bool digits = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        whole = whole * 10 + (text[i] - '0');
        digits = true;
        if (whole > 100000000)
            return false;
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            if (fracScale < 1000000) {
                frac = frac * 10 + (text[i] - '0');
                fracScale *= 10;
            }
            digits = true;
        }
    }
    if (!digits)
        return false;
    const std::string unit = text.substr(i);
    if (unit == "ms")
        out = std::chrono::milliseconds(whole + frac / fracScale);
    else if (unit == "s" || unit.empty())
        out = std::chrono::milliseconds(whole * 1000 + frac * 1000 / fracScale);
    else
        return false;
    return true;
}

bool ParseByte(const std::string& text, std::uint8_t& out) {
    if (text.empty())
        return false;
    unsigned v = 0;
    std::size_t i = 0;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex)
        i = 2;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * (hex ? 16 : 10) + static_cast<unsigned>(d);
        if (v > 255)
            return false;
    }
    out = static_cast<std::uint8_t>(v);
    return true;
}

bool ParseScriptLine(const std::string& line, std::optional<TScriptCmd>& cmd, std::string& error) {
    cmd.reset();
    std::size_t pos = 0;
    const std::string word = NextToken(line, pos);
    if (word.empty() || word[0] == '#')
        return true;
    TScriptCmd c;
    if (word == "send") {
        c.Kind = TCmdKind::Send;
        std::string t = NextToken(line, pos);
        if (t == "--spare") {
            if (!ParseByte(NextToken(line, pos), c.Spare)) {
                error = "send: --spare needs a number 0..255";
                return false;
            }
            t = NextToken(line, pos);
        }
        const std::string op = NextToken(line, pos), ecr = NextToken(line, pos);
        if (!ParseByte(t, c.SetNo) || !ParseByte(op, c.OpCode) || !ParseByte(ecr, c.EcrNo)) {
            error = "send needs SET OP ECR, numbers 0..255";
            return false;
        }
        if (!UnescapeText(RestOfLine(line, pos), c.Payload, error)) {
            error = "send: " + error;
            return false;
        }
    } else if (word == "wait") {
        c.Kind = TCmdKind::Wait;
        const std::string n = NextToken(line, pos);
        std::uint8_t count = 0;
        if (!ParseByte(n, count) || count == 0) {
            error = "wait needs a number of messages 1..255";
            return false;
        }
        c.Count = count;
        std::size_t p = pos;
        const std::string t = NextToken(line, p);
        if (!t.empty() && t[0] != '#') {
            std::chrono::milliseconds d{};
            if (!ParseDuration(t, d)) {
                error = "wait: bad time-out \"" + t + "\" (e.g. 7s, 500ms)";
                return false;
            }
            c.Duration = d;
            pos = p;
        }
    } else if (word == "sleep" || word == "listen") {
        c.Kind = word == "sleep" ? TCmdKind::Sleep : TCmdKind::Listen;
        std::size_t p = pos;
        const std::string t = NextToken(line, p);
        if (!t.empty() && t[0] != '#') {
            std::chrono::milliseconds d{};
            if (!ParseDuration(t, d)) {
                error = word + ": bad duration \"" + t + "\" (e.g. 1s, 500ms)";
                return false;
            }
            c.Duration = d;
            pos = p;
        } else if (c.Kind == TCmdKind::Sleep) {
            error = "sleep needs a duration (e.g. 1s, 500ms)";
            return false;
        }
    } else if (word == "expect") {
        c.Kind = TCmdKind::Expect;
        c.Field = NextToken(line, pos);
        if (!ExpectField(c.Field)) {
            error = "expect needs set, op, ecr, spare, result or payload";
            return false;
        }
        if (c.Field == "payload") {
            if (!UnescapeText(RestOfLine(line, pos), c.Text, error)) {
                error = "expect: " + error;
                return false;
            }
            cmd = c;
            return true;
        }
        std::uint8_t v = 0;
        if (!ParseByte(NextToken(line, pos), v)) {
            error = "expect " + c.Field + " needs a number 0..255";
            return false;
        }
        c.Value = v;
    } else {
        error = "unknown command \"" + word + "\" (send, wait, expect, sleep, listen)";
        return false;
    }
    if (c.Kind != TCmdKind::Send && !NothingMore(line, pos)) {
        error = word + ": unexpected \"" + RestOfLine(line, pos) + "\"";
        return false;
    }
    cmd = c;
    return true;
}

bool ParseScript(std::istream& in, std::vector<TScriptCmd>& cmds, std::string& error) {
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        ++no;
        std::optional<TScriptCmd> cmd;
        std::string e;
        if (!ParseScriptLine(line, cmd, e)) {
            error = "line " + std::to_string(no) + ": " + e;
            return false;
        }
        if (cmd) {
            cmd->Line = no;
            cmds.push_back(*cmd);
        }
    }
    return true;
}

std::string FormatSent(const std::string& msg, bool raw) {
    return "> " + (raw ? HexBytes(WireMsg(msg)) : DescribeMsg(ParseClientMsg(msg), false));
}

std::string FormatReceived(const TReceivedMsg& m, bool raw) {
    return "< " + (raw ? HexBytes(WireMsg(m.Raw)) : DescribeMsg(m));
}

int Listen(TPellixClient& client, std::optional<std::chrono::milliseconds> duration, std::ostream& out,
           const TRunOptions& opts) {
    return ListenImpl(client, duration, out, opts, nullptr);
}

int RunScript(const std::vector<TScriptCmd>& cmds, TPellixClient& client, std::ostream& out, std::ostream& err,
              const TRunOptions& opts) {
    std::optional<TReceivedMsg> last;
    for (const TScriptCmd& c : cmds) {
        const std::string at = c.Line > 0 ? "line " + std::to_string(c.Line) + ": " : "";
        switch (c.Kind) {
        case TCmdKind::Send: {
            const std::string msg = BuildClientMsg(c.SetNo, c.OpCode, c.Spare, c.EcrNo, 0, c.Payload);
            out << FormatSent(msg, opts.Raw) << std::endl;
            if (!client.SendBytes(WireMsg(msg))) {
                err << at << client.Error() << std::endl;
                return 1;
            }
            break;
        }
        case TCmdKind::Wait: {
            const auto timeout = c.Duration.value_or(opts.WaitTimeout);
            const auto deadline = Clock::now() + timeout;
            for (std::size_t got = 0; got < c.Count; ++got) {
                TReceivedMsg m;
                const TTake r = TakeOne(client, deadline, opts, m);
                if (r != TTake::Got) {
                    const std::string counted = std::to_string(got) + " of " + std::to_string(c.Count) + " messages";
                    if (r == TTake::TimeOut)
                        err << at << "time-out: " << counted << " within " << Seconds(timeout) << std::endl;
                    else if (r == TTake::Closed)
                        err << at << "connection closed by the server after " << counted << std::endl;
                    else
                        err << at << "interrupted after " << counted << std::endl;
                    return 1;
                }
                out << FormatReceived(m, opts.Raw) << std::endl;
                last = std::move(m);
            }
            break;
        }
        case TCmdKind::Expect: {
            if (!last) {
                err << at << "expect: no message has been taken yet" << std::endl;
                return 1;
            }
            if (c.Field == "payload") {
                if (last->Payload != c.Text) {
                    err << at << "expected payload \"" << EscapeText(c.Text) << "\", got \""
                        << EscapeText(last->Payload) << "\"" << std::endl;
                    return 1;
                }
                break;
            }
            const int v = FieldOf(*last, c.Field);
            if (v != c.Value) {
                err << at << "expected " << c.Field << " " << c.Value << ", got " << v;
                if (c.Field == "result")
                    err << " (" << ResultCodeText(static_cast<std::uint8_t>(v)) << ")";
                err << std::endl;
                return 1;
            }
            break;
        }
        case TCmdKind::Sleep: {
            const auto end = Clock::now() + c.Duration.value_or(0ms);
            while (Clock::now() < end) {
                if (opts.Interrupted && opts.Interrupted()) {
                    err << at << "interrupted" << std::endl;
                    return 1;
                }
                std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), 50ms));
            }
            break;
        }
        case TCmdKind::Listen:
            if (ListenImpl(client, c.Duration, out, opts, &last) != 0) {
                err << at << "connection closed by the server" << std::endl;
                return 1;
            }
            if (opts.Interrupted && opts.Interrupted())
                return 0; // Ctrl-C ends a listen, and the run with it
            break;
        }
    }
    return 0;
}

} // namespace pellix::client
