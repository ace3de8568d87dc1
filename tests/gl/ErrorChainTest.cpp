/*
 * Tests the chain of GL error reports: the first report fills the head record in place, and each
 * later one is appended as a new record owned through the previous record's `next` pointer, so the
 * head keeps the oldest report. Every report also prints one line to stdout and passes the same
 * line to the debug-output sink, whether or not a chain is given. The tests capture that output
 * through googletest's stdout capture and install a recording sink, restoring the previous one
 * afterwards.
 */
#include "gl/ZQGLError.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DebugOutput.h"

namespace KVR_UNITY_ID {

// Null whenever no test is collecting, so RecordDebugLine drops lines sent outside
// DebuggerSinkReceivesTheSameLine.
std::vector<std::string>* g_debugLines = nullptr;

void RecordDebugLine(const char* line)
{
    if (g_debugLines)
        g_debugLines->push_back(line);
}

// Always reports code 1 and returns exactly what that single report printed; `chain` may be null.
std::string Report(ZQGLError* chain, const std::string& message)
{
    testing::internal::CaptureStdout();
    ZQGLReportError(chain, 1, message);
    return testing::internal::GetCapturedStdout();
}

// Counts only records whose `set` is true, so a fresh head counts 0 and a chain of one filled head
// counts 1.
size_t ChainLength(const ZQGLError& head)
{
    size_t n = 0;
    for (const ZQGLError* r = &head; r; r = r->next.get())
        n += r->set ? 1 : 0;
    return n;
}

TEST(ZQGLErrorChain, FreshHeadHoldsNoReport)
{
    ZQGLError head;
    EXPECT_EQ(head.code, 0);
    EXPECT_FALSE(head.set);
    EXPECT_EQ(head.message, "No error");
    EXPECT_EQ(head.next, nullptr);
}

TEST(ZQGLErrorChain, FirstReportFillsHeadLaterOnesAppendInOrder)
{
    ZQGLError head;
    Report(&head, "first");
    EXPECT_EQ(head.code, 1);
    EXPECT_TRUE(head.set);
    EXPECT_EQ(head.message, "first");
    EXPECT_EQ(head.next, nullptr);

    Report(&head, "second");
    Report(&head, "third");
    Report(&head, "fourth");
    ASSERT_EQ(ChainLength(head), 4u);
    EXPECT_EQ(head.message, "first");  // never overwritten
    EXPECT_EQ(head.next->message, "second");
    EXPECT_EQ(head.next->next->message, "third");
    EXPECT_EQ(head.next->next->next->message, "fourth");
    // The three records after the head are released with it (LeakSanitizer checks).
}

TEST(ZQGLErrorChain, NullChainStillPrintsTheLine)
{
    // The expected lines show the code printed as four uppercase hex digits: 1 gives 0x0001 and
    // 0x2AB gives 0x02AB.
    EXPECT_EQ(Report(nullptr, "lost"), "[ERROR] [0x0001] \"lost\"\n");
}

TEST(ZQGLErrorChain, LineFormatsCodeAndKeepsPercentLiteral)
{
    ZQGLError head;
    // The `%` sequences must come through unchanged in both the printed line and the stored
    // message, so the message text is never expanded as format directives.
    EXPECT_EQ(Report(&head, "100% of %s and %n"), "[ERROR] [0x0001] \"100% of %s and %n\"\n");
    EXPECT_EQ(head.message, "100% of %s and %n");
    testing::internal::CaptureStdout();
    ZQGLReportError(nullptr, 0x2AB, "x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[ERROR] [0x02AB] \"x\"\n");
}

TEST(ZQGLErrorChain, LongMessageLineIsCutTo1023Characters)
{
    ZQGLError head;
    std::string message(2000, 'm');
    std::string line = Report(&head, message);
    // 1023 = the 18-character prefix plus 1005 of the 2000 `m`s; the closing quote and newline are
    // cut off too.
    ASSERT_EQ(line.size(), 1023u);
    EXPECT_EQ(line.substr(0, 18), "[ERROR] [0x0001] \"");
    EXPECT_EQ(line.substr(18), std::string(1023 - 18, 'm'));
    EXPECT_EQ(head.message, message);  // the chain keeps the whole text
}

TEST(ZQGLErrorChain, DebuggerSinkReceivesTheSameLine)
{
    std::vector<std::string> lines;
    g_debugLines = &lines;
    // The previous sink is restored before any assertion, because a failing ASSERT returns early
    // and would leave the recorder installed with a dangling `lines`.
    DebugOutputSink previous = SetDebugOutputSink(&RecordDebugLine);
    std::string printed = Report(nullptr, "to the debugger");
    SetDebugOutputSink(previous);
    g_debugLines = nullptr;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], printed);
}

TEST(ZQGLErrorChain, ClearReleasesALongChainWithoutRecursion)
{
    // The two-argument constructor makes a set record, which ChainLength counts; that is why the
    // count below is one per record, 1,000,001 in all.
    ZQGLError head(1, "r");
    ZQGLError* last = &head;
    for (int i = 1; i < 1000000; ++i) {
        last->next = std::make_unique<ZQGLError>(1, "r");
        last = last->next.get();
    }
    // Append has to reach the tail of a million hand-linked records to put "end" after `last`.
    head.Append(1, "end");
    EXPECT_EQ(last->next->message, "end");
    EXPECT_EQ(ChainLength(head), 1000001u);
    // Clear drops every record after the head, but the head keeps its own report and stays set.
    head.Clear();
    EXPECT_EQ(head.next, nullptr);
    EXPECT_TRUE(head.set);
}

}  // namespace KVR_UNITY_ID
