/*
 * Checks vek::history::parseJournalLine on three kinds of input. Lines broken in exactly one way
 * must be refused with a given reason code and a non-empty message. Lines built by TestJournal
 * must parse back with chain fields that link each line to the one before it, whatever their line
 * end. Lines with no chain fields get a visit identity derived from their bytes and the fixed
 * legacyJournal(). Parsed times come back in UTC with milliseconds and a Z.
 */
#include <gtest/gtest.h>

#include <QJsonArray>

#include "TestJournal.h"
#include "history/JournalLine.h"

using namespace vek::history;

namespace {

// One refusal case: a label printed when the row fails, the line's bytes, and the reason code
// parseJournalLine must give for them.
struct RefusedLine {
    const char* meaning;
    QByteArray bytes;
    const char* reason;
};

// A line's chain fields without their braces, spliced into lines below. seq 1 with an empty prev
// is a journal's first line; the last row shows that a prev on seq 1 is refused.
const QByteArray kChain =
    R"("visit":"0b9ad1c6-5d55-4d2b-8a4e-3b9e8f6c1a20","journal":"5f0c2a8e-1d4b-4c7a-9e3f-)"
    R"(2a1b0c9d8e7f","seq":1,"prev":"")";

}  // namespace

TEST(JournalLineTest, RefusesEachFaultWithItsReason) {
    // Each chained row differs from kChain in one change, so that change decides the reason: seq
    // as text gives wrong_type, no station gives missing_field, and a 64-character prev on seq 1
    // gives invalid_value. In the over-long row the error text alone is kMaxLineBytes bytes, so
    // the whole line, with its key and braces, is past the bound.
    const std::vector<RefusedLine> rows{
        {"cut short by a crash", R"({"time":"2024-05-01T10:00:00Z","res)", "malformed_json"},
        {"not an object", R"(["serviced"])", "malformed_json"},
        {"invalid UTF-8",
         "{\"time\":\"2024-05-01T10:00:00Z\",\"result\":\"failed\","
         "\"error\":\"\xC3\x28\"}",
         "invalid_utf8"},
        {"longer than any line", "{\"error\":\"" + QByteArray(kMaxLineBytes, 'x') + "\"}",
         "line_too_long"},
        {"seq as text",
         "{" + QByteArray(kChain).replace("\"seq\":1", "\"seq\":\"1\"") +
             R"(,"station":"b1","time":"2024-05-01T10:00:00Z","result":"failed"})",
         "wrong_type"},
        {"actions not a list of texts",
         R"({"time":"2024-05-01T10:00:00Z","result":"failed","actions":[1]})", "wrong_type"},
        {"unknown result", R"({"time":"2024-05-01T10:00:00Z","result":"ok"})", "unknown_result"},
        {"time without its offset", R"({"time":"2024-05-01T10:00:00","result":"failed"})",
         "invalid_value"},
        {"chained without station",
         "{" + kChain + R"(,"time":"2024-05-01T10:00:00Z","result":"failed"})", "missing_field"},
        {"a NUL in a text, which a database would cut",
         R"({"time":"2024-05-01T10:00:00Z","result":"failed","profile":"frota\u0000x"})",
         "invalid_value"},
        {"an identifier that is no box's",
         R"({"time":"2024-05-01T10:00:00Z","result":"failed","identifier":")" +
             QByteArray(4000, 'a') + "\"}",
         "invalid_value"},
        {"a reason longer than any",
         R"({"time":"2024-05-01T10:00:00Z","result":"failed","reason":")" + QByteArray(300, 'r') +
             "\"}",
         "invalid_value"},
        {"first line naming a previous one",
         "{" +
             QByteArray(kChain).replace("\"prev\":\"\"",
                                        "\"prev\":\"" + QByteArray(64, 'a') + "\"") +
             R"(,"station":"b1","time":"2024-05-01T10:00:00Z","result":"failed"})",
         "invalid_value"},
    };
    // A refusal must carry both the expected reason and some message text. The row's label names
    // any row that fails.
    for (const RefusedLine& row : rows) {
        const ParsedLine parsed = parseJournalLine(row.bytes);
        EXPECT_EQ(parsed.refusal.reason, row.reason) << row.meaning;
        EXPECT_FALSE(parsed.refusal.message.isEmpty()) << row.meaning;
    }
}

TEST(JournalLineTest, BuiltLinesParseBackChainedWhateverTheirLineEnd) {
    TestJournal journal("bancada-1");
    // Two lines from one journal. The second must parse as seq 2, with prev equal to the first
    // line's hash.
    const QByteArray first = journal.next("0011A2B3-44556677");
    const QByteArray second = journal.next(
        "0011A2B3-44556677",
        {{"result", "interrupted"},
         {"block_before", QString(64, 'b')},
         {"stopped_at", QJsonObject{{"step", "config"}, {"packet", 3}, {"packets", 9}}}});
    const ParsedLine one = parseJournalLine(first);
    // The newline becomes CRLF, yet the hash is still compared with the bytes before the original
    // newline. A Windows line end must change neither the parse nor the hash.
    const ParsedLine two = parseJournalLine(QByteArray(second).replace('\n', "\r\n"));
    ASSERT_TRUE(one.ok()) << one.refusal.message.toStdString();
    ASSERT_TRUE(two.ok()) << two.refusal.message.toStdString();
    // A line with chain fields is not legacy, even with a CRLF ending.
    EXPECT_FALSE(two.line.legacy);
    EXPECT_EQ(two.line.chain.journal, journal.id());
    EXPECT_EQ(two.line.chain.seq, 2);
    EXPECT_EQ(two.line.chain.prev, one.line.hash);
    EXPECT_EQ(two.line.chain.station, "bancada-1");
    EXPECT_EQ(two.line.hash, lineHash(QByteArrayView(second).chopped(1)));
    // The time comes back normalised to milliseconds and Z, whatever form the builder wrote it in.
    EXPECT_EQ(two.line.time, "2024-05-01T10:02:00.000Z");
}

TEST(JournalLineTest, LinesFromBeforeTheChainTakeAStableIdentityFromTheirBytes) {
    // A line as written before the chain: it has time, identifier and result, but no visit,
    // journal, seq or prev.
    const QByteArray line =
        R"({"time":"2024-05-01T07:00:00-03:00","identifier":"0011A2B3-44C5D6E7-8899FA0B",)"
        R"("result":"serviced"})";
    const ParsedLine parsed = parseJournalLine(line + "\n");
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE(parsed.line.legacy);
    // The same bytes with and without the trailing newline give the same visit. Changing 0011 to
    // 0012 gives a different one. The identity therefore follows the line's content, not its line
    // end.
    EXPECT_EQ(parsed.line.chain.visit, parseJournalLine(line).line.chain.visit);
    EXPECT_NE(parsed.line.chain.visit,
              parseJournalLine(QByteArray(line).replace("0011", "0012")).line.chain.visit);
    EXPECT_EQ(parsed.line.chain.journal, legacyJournal());
    // The -03:00 offset is applied: 07:00 local becomes 10:00 UTC.
    EXPECT_EQ(parsed.line.time, "2024-05-01T10:00:00.000Z");
}
