#include "app/journal_command.h"

#include "app/exit_status.h"
#include "journal/journal.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <thread>

namespace pellix {

const char* const JournalHelpText =
    "usage: pellix [--data-dir DIR] journal [--since SEQ] [--ecr N] [--doc N] [--type TYPE]\n"
    "                                       [--from TIME] [--to TIME] [--limit N] [--json] [--follow]\n"
    "Prints the event journal (pellix-journal.db in the data directory), oldest first.\n"
    "  --since SEQ   only the records after SEQ\n"
    "  --ecr N       only those of ECR N\n"
    "  --doc N       only those of document N\n"
    "  --type TYPE   only relay, answer, reply or line records\n"
    "  --from TIME   only those at or after TIME (UTC: 2026-12-17, 2026-12-17T06:30, ...:00.123Z)\n"
    "  --to TIME     only those at or before TIME\n"
    "  --limit N     at most N records\n"
    "  --json        JSON Lines, one record a line (fields seq time type ecr serial set op kind\n"
    "                doc line text clients result reason; those that do not apply are left out)\n"
    "  --follow      go on printing new records as they come, until Ctrl-C\n"
    "Works while the server runs and while it is stopped. Records asked for that are gone\n"
    "(older than the retention, or in a journal kept aside as damaged) are reported on\n"
    "standard error with the seq the journal now begins at.\n"
    "Exit status: 0 shown, 1 the journal cannot be read, 2 wrong usage.\n";

namespace {

template <typename T>
bool ParseWhole(const std::string& text, T& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

std::string Cell(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : ""; }
template <typename T>
std::optional<std::int64_t> Wide(const std::optional<T>& v) {
    return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

const char* const TableHead =
    "     SEQ  TIME                      TYPE    ECR     SERIAL SET   OP KIND       DOC LINE CLIENTS RESULT  "
    "TEXT / REASON\n";

void AppendTableRow(std::string& out, const TJournalRecord& r) {
    char row[256];
    std::snprintf(row, sizeof row, "%8llu  %-24s  %-6s %4s %10s %3s %4s %4s %9s %4s %7s %6s  ",
                  static_cast<unsigned long long>(r.Seq), FormatUtcTime(r.TimeMs).c_str(), JournalTypeName(r.Type),
                  Cell(Wide(r.Ecr)).c_str(), Cell(r.Serial).c_str(), Cell(Wide(r.Set)).c_str(),
                  Cell(Wide(r.Op)).c_str(), Cell(Wide(r.Kind)).c_str(), Cell(r.Doc).c_str(), Cell(Wide(r.Line)).c_str(),
                  Cell(Wide(r.Clients)).c_str(), Cell(Wide(r.Result)).c_str());
    out += row;
    if (r.Text)
        out += *r.Text;
    if (r.Text && r.Reason)
        out += " / ";
    if (r.Reason)
        out += *r.Reason;
    // One record a line: line breaks in a text are shown, not kept.
    for (std::size_t i = out.size() - (r.Text ? r.Text->size() : 0) - (r.Reason ? r.Reason->size() + 3 : 0);
         i < out.size(); ++i)
        if (out[i] == '\n' || out[i] == '\r')
            out[i] = ' ';
    out += '\n';
}

int Usage(std::ostream& err, const std::string& complaint) {
    err << "pellix journal: " << complaint << "\n(see pellix journal --help)\n";
    return esUsage;
}

} // namespace

int RunJournalCommand(const std::vector<std::string>& args, const TProgramPaths& paths, std::ostream& out,
                      std::ostream& err, const std::function<bool()>& keepFollowing) {
    TJournalQuery query;
    bool json = false;
    bool follow = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            out << JournalHelpText;
            return esOk;
        }
        if (a == "--json") {
            json = true;
            continue;
        }
        if (a == "--follow") {
            follow = true;
            continue;
        }
        const bool takesValue = a == "--since" || a == "--ecr" || a == "--doc" || a == "--type" || a == "--from" ||
                                a == "--to" || a == "--limit";
        if (!takesValue)
            return Usage(err, "unknown option \"" + a + "\"");
        if (i + 1 >= args.size())
            return Usage(err, a + " needs a value");
        const std::string& v = args[++i];
        if (a == "--since") {
            if (!ParseWhole(v, query.Since))
                return Usage(err, "--since wants a seq (a whole number, 0 or more), not \"" + v + "\"");
        } else if (a == "--ecr") {
            int ecr = 0;
            if (!ParseWhole(v, ecr) || ecr < 0 || ecr > 255)
                return Usage(err, "--ecr wants an ECR number 0..255, not \"" + v + "\"");
            query.Ecr = ecr;
        } else if (a == "--doc") {
            std::int64_t doc = 0;
            if (!ParseWhole(v, doc) || doc < 0)
                return Usage(err, "--doc wants a document number (0 or more), not \"" + v + "\"");
            query.Doc = doc;
        } else if (a == "--type") {
            query.Type = JournalTypeFromName(v);
            if (!query.Type)
                return Usage(err, "--type wants relay, answer, reply or line, not \"" + v + "\"");
        } else if (a == "--from" || a == "--to") {
            const auto ms = ParseUtcTime(v);
            if (!ms) {
                std::string text = a;
                text += " wants a UTC time like 2026-12-17T06:30:00Z, not \"" + v + "\"";
                return Usage(err, text);
            }
            (a == "--from" ? query.FromMs : query.ToMs) = ms;
        } else {
            if (!ParseWhole(v, query.Limit) || query.Limit == 0)
                return Usage(err, "--limit wants a number of records, 1 or more, not \"" + v + "\"");
        }
    }
    if (query.FromMs && query.ToMs && *query.FromMs > *query.ToMs)
        return Usage(err, "--from is after --to");

    const std::string fileName = paths.With("-journal.db");
    TJournalReader reader;
    std::string fault;
    if (!reader.Open(fileName, fault)) {
        err << "pellix journal: " << fault << "\n";
        return esStartFailed;
    }
    if (!json)
        out << TableHead;
    std::uint64_t left = query.Limit;
    bool first = true;
    std::string text;
    for (;;) {
        TJournalGap gap;
        text.clear();
        std::uint64_t shown = 0;
        const bool ok = reader.Query(
            query,
            [&](const TJournalRecord& r) {
                if (json) {
                    AppendRecordJson(text, r);
                    text += '\n';
                } else {
                    AppendTableRow(text, r);
                }
                query.Since = r.Seq;
                ++shown;
                if (text.size() >= 1 << 16) {
                    out << text;
                    text.clear();
                }
                return true;
            },
            gap, fault);
        out << text;
        out.flush();
        if (!ok) {
            err << "pellix journal: reading " << fileName << " failed: " << fault << "\n";
            return esStartFailed;
        }
        if (first && gap.Present) {
            err << "pellix journal: the records up to seq " << gap.GoneThrough
                << " are gone (older than the retention, or in a journal kept aside as damaged); ";
            if (gap.Begins)
                err << "the journal now begins at seq " << gap.Begins << "\n";
            else
                err << "the journal holds no records now\n";
        }
        first = false;
        if (query.Limit) {
            left -= shown;
            if (left == 0)
                return esOk;
            query.Limit = left;
        }
        if (!follow)
            return esOk;
        if (keepFollowing && !keepFollowing())
            return esOk;
        if (shown == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

} // namespace pellix
