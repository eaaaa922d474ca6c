// The web listener as the server runs it: its setting (WebListen in the
// options file), its token (<data dir>/<name>-web.token, owner-only, made by
// "pellix config web-token"), and its sources: the status and metrics of the
// controller and the journal of the data directory.
#pragma once

#include "app/program_paths.h"
#include "journal/journal_feed.h"
#include "web/web_server.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pellix {

class TServerController;

// The token file of a data directory.
std::string WebTokenFileName(const TProgramPaths& paths);
// A new random token (64 hex digits).
std::string MakeWebToken();
// Writes the token owner-only; false with fault when that failed.
bool WriteWebToken(const std::string& fileName, const std::string& token, std::string& fault);
// The token kept in the file; empty when there is none.
std::string ReadWebToken(const std::string& fileName);
// The listen setting of the options file (missing: the default); nothing
// when what is there is no setting (what says it).
std::optional<TWebListen> WebListenSetting(const std::optional<std::string>& stored);

// Counts the relay records appended to the journal since the start.
class TRelayTally {
public:
    TRelayTally(std::string journalFile, std::uint64_t fromSeq) : File(std::move(journalFile)), Seen(fromSeq) {}
    // Counts from fromSeq on (what is in the journal at the start is not counted).
    void Restart(std::uint64_t fromSeq) {
        Seen = fromSeq;
        Count = 0;
    }
    // Counts what is new up to now.
    void Update();
    std::uint64_t Relays() const { return Count; }

private:
    std::string File;
    std::uint64_t Seen;
    std::uint64_t Count = 0;
    std::unique_ptr<TJournalReader> Reader;
};

class TServerWeb {
public:
    // statusJson: the server's status (what `pellix status --json` prints).
    TServerWeb(TServerController& controller, const TProgramPaths& paths, TJournalFeed& feed,
               std::function<std::string()> statusJson);
    // Listens as the options file says; a failure is said once (log and
    // standard error) and the server goes on without the web.
    void Start();
    void Stop() { Server.Stop(); }
    // "listening on http://127.0.0.1:4990/", "off", "not listening: reason".
    std::string StateText() const;
    // The page's address (empty when not listening).
    std::string Url() const { return Server.Url(); }
    TWebServer& Web() { return Server; }

private:
    TMetricsSnapshot Metrics();

    TServerController& Controller;
    TProgramPaths Paths;
    TJournalFeed& Feed;
    TRelayTally Tally;
    TWebServer Server;
    bool Off = false;
    std::string Fault;
};

} // namespace pellix
