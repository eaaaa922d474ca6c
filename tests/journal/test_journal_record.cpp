// The one JSON form of a journal record, and its UTC times.
#include "journal/journal_record.h"

#include <gtest/gtest.h>

using namespace pellix;

TEST(JournalRecord, OneJsonFormWithOnlyTheFieldsThatApply) {
    TJournalRecord relay;
    relay.Seq = 42;
    relay.TimeMs = 1797489000123; // 2026-12-17T06:30:00.123Z
    relay.Type = TJournalType::Relay;
    relay.Ecr = 3;
    relay.Serial = 1234567;
    relay.Set = 2;
    relay.Op = 0x81;
    relay.Kind = 5;
    relay.Doc = 100017;
    relay.Line = 4;
    relay.Text = "Br\xc3\xb6tchen \"gro\xc3\x9f\" 2\\3\n\x01";
    relay.Clients = 2;
    TJournalRecord answer;
    answer.Seq = 43;
    answer.TimeMs = 0;
    answer.Type = TJournalType::Answer;
    answer.Ecr = 1;
    answer.Set = 7;
    answer.Op = 0x20;
    answer.Result = -3;
    TJournalRecord line;
    line.Seq = 18446744073709551615ULL;
    line.TimeMs = 951782400000; // 2000-02-29
    line.Type = TJournalType::Line;
    line.Reason = "line lost: no answer for 2 s";
    TJournalRecord reply;
    reply.Seq = 1;
    reply.TimeMs = -1; // one ms before the epoch
    reply.Type = TJournalType::Reply;
    reply.Ecr = 9;
    reply.Set = 1;
    reply.Text = "OK";
    const struct {
        const TJournalRecord& Record;
        const char* Json;
    } cases[] = {
        {relay, R"({"seq":42,"time":"2026-12-17T06:30:00.123Z","type":"relay","ecr":3,"serial":1234567,"set":2,)"
                R"("op":129,"kind":5,"doc":100017,"line":4,"text":"Br)"
                "\xc3\xb6"
                R"(tchen \"gro)"
                "\xc3\x9f"
                R"(\" 2\\3\n\u0001","clients":2})"},
        {answer, R"({"seq":43,"time":"1970-01-01T00:00:00.000Z","type":"answer","ecr":1,"set":7,"op":32,"result":-3})"},
        {line, R"({"seq":18446744073709551615,"time":"2000-02-29T00:00:00.000Z","type":"line",)"
               R"("reason":"line lost: no answer for 2 s"})"},
        {reply, R"({"seq":1,"time":"1969-12-31T23:59:59.999Z","type":"reply","ecr":9,"set":1,"text":"OK"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecordJson(c.Record), c.Json);
        std::string appended = "x";
        AppendRecordJson(appended, c.Record);
        EXPECT_EQ(appended, std::string("x") + c.Json);
    }
}

TEST(JournalRecord, TypeNamesBothWays) {
    for (const auto type : {TJournalType::Relay, TJournalType::Answer, TJournalType::Reply, TJournalType::Line})
        EXPECT_EQ(JournalTypeFromName(JournalTypeName(type)), type);
    EXPECT_EQ(JournalTypeName(TJournalType::Relay), std::string("relay"));
    EXPECT_FALSE(JournalTypeFromName("Relay"));
    EXPECT_FALSE(JournalTypeFromName(""));
}

TEST(JournalRecord, UtcTimesParsedAndRefused) {
    const struct {
        const char* Text;
        std::optional<std::int64_t> Ms;
    } cases[] = {
        {"2026-12-17T06:30:00.123Z", 1797489000123},
        {"2026-12-17T06:30:00.123", 1797489000123},
        {"2026-12-17 06:30:00", 1797489000000},
        {"2026-12-17T06:30", 1797489000000},
        {"2026-12-17", 1797465600000},
        {"2000-02-29", 951782400000},
        {"1970-01-01T00:00:00.000Z", 0},
        {"2001-02-29", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"2026-12-17T24:00", std::nullopt},
        {"2026-12-17T06:30:00.12", std::nullopt},
        {"2026-12-17T06:3", std::nullopt},
        {"2026-12-17X06:30", std::nullopt},
        {"17.12.2026", std::nullopt},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParseUtcTime(c.Text), c.Ms) << c.Text;
    for (const std::int64_t ms : {std::int64_t{0}, std::int64_t{1797489000123}, std::int64_t{4102444799999}})
        EXPECT_EQ(ParseUtcTime(FormatUtcTime(ms)), ms);
}
