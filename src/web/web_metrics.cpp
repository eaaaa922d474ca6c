#include "web/web_metrics.h"

namespace pellix {

namespace {

void Family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void Sample(std::string& out, const char* name, std::uint64_t value) {
    out += name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// A label value as the format wants it: backslash, quote and line feed escaped.
std::string LabelValue(const std::string& v) {
    std::string out;
    for (const char c : v) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

struct TEcrFamily {
    const char* Name;
    const char* Help;
    std::uint64_t TEcrMetrics::*Field;
};

const TEcrFamily EcrFamilies[] = {
    {"pellix_ecr_polls_total", "Select frames sent to the ECR.", &TEcrMetrics::Polls},
    {"pellix_ecr_answers_total", "Selects the ECR answered with a valid block.", &TEcrMetrics::Answers},
    {"pellix_ecr_no_answer_total", "Selects without a valid answer in time.", &TEcrMetrics::NoAnswer},
    {"pellix_ecr_naks_total", "NAKs the ECR sent for the server's blocks.", &TEcrMetrics::Naks},
    {"pellix_ecr_bad_crc_total", "Blocks from the ECR with a wrong CRC.", &TEcrMetrics::BadCrc},
    {"pellix_ecr_resends_total", "Blocks sent to the ECR again after its NAK.", &TEcrMetrics::Resends},
};

} // namespace

std::string MetricsText(const TMetricsSnapshot& s) {
    std::string out;
    for (const TEcrFamily& f : EcrFamilies) {
        Family(out, f.Name, "counter", f.Help);
        for (const TEcrMetrics& e : s.Ecrs) {
            out += f.Name;
            out += "{ecr=\"" + std::to_string(e.Ecr) + "\"} ";
            out += std::to_string(e.*f.Field);
            out += '\n';
        }
    }
    Family(out, "pellix_line_up", "gauge", "1 while the serial line is open and working, else 0.");
    Sample(out, "pellix_line_up", s.LineUp ? 1 : 0);
    Family(out, "pellix_line_failed_opens_total", "counter", "Opens of the serial line that failed.");
    Sample(out, "pellix_line_failed_opens_total", s.LineFailedOpens);
    Family(out, "pellix_clients_connected", "gauge", "TCP clients connected now.");
    Sample(out, "pellix_clients_connected",
           static_cast<std::uint64_t>(s.ClientsConnected < 0 ? 0 : s.ClientsConnected));
    Family(out, "pellix_relays_total", "counter", "ECR messages relayed to clients.");
    Sample(out, "pellix_relays_total", s.Relays);
    Family(out, "pellix_journal_last_seq", "gauge", "The sequence number of the newest journal record.");
    Sample(out, "pellix_journal_last_seq", s.JournalLastSeq);
    Family(out, "pellix_journal_failures_total", "counter", "Events that could not be written to the journal.");
    Sample(out, "pellix_journal_failures_total", s.JournalFailures);
    Family(out, "pellix_build_info", "gauge", "Always 1; the label tells the version of this build.");
    out += "pellix_build_info{version=\"" + LabelValue(s.Version) + "\"} 1\n";
    return out;
}

} // namespace pellix
