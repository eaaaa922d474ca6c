#include "app/web_setup.h"

#include "app/options_file.h"
#include "app/server_controller.h"
#include "base/event_log.h"
#include "base/settings_rules.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace pellix {

namespace {

// Once in the log and on standard error.
void Say(const std::string& text) {
    WriteLog(text);
    if (!LogEchoes())
        std::fprintf(stderr, "pellix: %s\n", text.c_str());
}

} // namespace

std::string WebTokenFileName(const TProgramPaths& paths) { return paths.With("-web.token"); }

std::string MakeWebToken() {
    std::random_device random;
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 8; ++i) {
        std::uint32_t word = random();
        for (int k = 0; k < 8; ++k) {
            token += digits[word & 0xfU];
            word >>= 4U;
        }
    }
    return token;
}

bool WriteWebToken(const std::string& fileName, const std::string& token, std::string& fault) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string temp = fileName + ".new";
    fs::remove(temp, ec);
    {
        std::ofstream out(temp, std::ios::trunc);
        if (!out) {
            fault = "cannot write " + temp;
            return false;
        }
        // Owner-only before the token is in it.
        fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, ec);
        if (ec) {
            fault = "cannot make " + temp + " owner-only: " + ec.message();
            return false;
        }
        out << token << "\n";
        out.flush();
        if (!out) {
            fault = "cannot write " + temp;
            return false;
        }
    }
    fs::rename(temp, fileName, ec);
    if (ec) {
        fault = "cannot replace " + fileName + ": " + ec.message();
        return false;
    }
    return true;
}

std::string ReadWebToken(const std::string& fileName) {
    std::ifstream in(fileName);
    std::string token;
    std::getline(in, token);
    while (!token.empty() && (token.back() == '\r' || token.back() == ' '))
        token.pop_back();
    return token;
}

std::optional<TWebListen> WebListenSetting(const std::optional<std::string>& stored) {
    if (!stored || stored->empty())
        return ParseWebListen(DefaultWebListen);
    return ParseWebListen(*stored);
}

void TRelayTally::Update() {
    if (!Reader) {
        auto reader = std::make_unique<TJournalReader>();
        std::string fault;
        if (!reader->Open(File, fault))
            return;
        Reader = std::move(reader);
    }
    TJournalQuery q;
    q.Since = Seen;
    TJournalGap gap;
    std::string fault;
    const bool ok = Reader->Query(
        q,
        [this](const TJournalRecord& r) {
            Seen = r.Seq;
            if (r.Type == TJournalType::Relay)
                ++Count;
            return true;
        },
        gap, fault);
    if (!ok)
        Reader.reset();
}

TServerWeb::TServerWeb(TServerController& controller, const TProgramPaths& paths, TJournalFeed& feed,
                       std::function<std::string()> statusJson)
    : Controller(controller), Paths(paths), Feed(feed), Tally(controller.JournalFileName(), feed.LastSeq()),
      Server(TWebSources{controller.JournalFileName(), &feed, std::move(statusJson), [this] { return Metrics(); }}) {}

void TServerWeb::Start() {
    Tally.Restart(Feed.LastSeq());
    const TOptionsFile options(Paths.With(".INI"));
    const auto stored = options.ReadString(WebListenKey);
    const auto listen = WebListenSetting(stored);
    if (!listen) {
        Fault = "\"" + stored.value_or("") + "\" (" + std::string(WebListenKey) + " in " + options.FileName() +
                ") is no ADDR:PORT; set it with \"pellix config web ADDR:PORT|off\"";
        Say("web: not listening: " + Fault);
        return;
    }
    if (listen->Off) {
        Off = true;
        return;
    }
    TWebOptions o;
    o.Listen = *listen;
    o.Token = ReadWebToken(WebTokenFileName(Paths));
    if (!Server.Start(o, Fault)) {
        Say("web: not listening: " + Fault + "; the line and its clients are served as before");
        return;
    }
    WriteLog("Web page on " + Server.Url());
}

std::string TServerWeb::StateText() const {
    if (Off)
        return "off";
    if (Server.Listening())
        return "listening on " + Server.Url();
    return "not listening: " + Fault;
}

TMetricsSnapshot TServerWeb::Metrics() {
    Tally.Update();
    TMetricsSnapshot m;
    const TTableSnapshot use = Controller.ServedEcrs();
    for (int n = 1; n <= MaxEcrNo; ++n) {
        if (use.Ecrs[n].Users == 0)
            continue;
        const TEcrLineCounts c = Controller.LineStats().Ecr(n);
        m.Ecrs.push_back({n, c.Polls, c.Good, c.NoAnswer, c.NaksReceived, c.BadCrcs, c.Resends});
    }
    const TLineState line = Controller.LineStats().Line();
    m.LineUp = line.Up;
    m.LineFailedOpens = line.FailedOpens;
    m.ClientsConnected = Controller.ClientCount();
    m.Relays = Tally.Relays();
    m.JournalLastSeq = Controller.Journal().LastSeq();
    m.JournalFailures = Controller.Journal().MissedTotal();
    m.Version = GetVersionString();
    return m;
}

} // namespace pellix
