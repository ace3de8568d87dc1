/*
 * Turns a finished program run into a gtest result. Each Refused overload reduces its run to one
 * exit code and hands it to Check. Check tests, in order, that no watchdog stopped the run, that
 * it ended by itself with no sanitizer text, that the exit code matches, and that some whole line
 * of standard error matches. Every failure message carries the program's standard error.
 */
#include "support/Refusal.h"

#include <signal.h>
#include <string.h>

namespace {

/// A sanitizer's report: "ERROR: AddressSanitizer: ...", "ERROR: LeakSanitizer: ...",
/// UndefinedBehaviorSanitizer's "file:line: runtime error: ..." and every "SUMMARY:" line.
bool HasSanitizerReport(const std::string& err)
{
    // Any occurrence of "Sanitizer" counts, including one in the program's own messages.
    return err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos;
}

bool HasLine(const std::string& err, const std::string& line)
{
    // The leading "\n" lets the first line match. A last line without a trailing newline never
    // matches: for "a\nb\n", the line "b" matches.
    return ("\n" + err).find("\n" + line + "\n") != std::string::npos;
}

/// Whether a run ended by itself (an exit code below 128) without a sanitizer's report.
::testing::AssertionResult EndedCleanly(int exitCode, const std::string& err)
{
    if (exitCode == -1) return ::testing::AssertionFailure() << "the program could not be run";
    // An exit code of 128 or more is read as a signal: 134 gives 6, SIGABRT.
    if (exitCode >= 128) {
        const int s = exitCode - 128;
        return ::testing::AssertionFailure()
               << "ended by signal " << s << " (" << strsignal(s) << ")"
               << (s == SIGABRT ? ", as a sanitizer's report ends it under abort_on_error" : "") << "\nstderr:\n"
               << err;
    }
    if (HasSanitizerReport(err))
        return ::testing::AssertionFailure() << "a sanitizer reported (exit code " << exitCode << ")\nstderr:\n" << err;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Check(int code, bool stopped, const std::string& err, int exitCode, const std::string& line)
{
    if (stopped) return ::testing::AssertionFailure() << "the watchdog stopped the program\nstderr:\n" << err;
    ::testing::AssertionResult clean = EndedCleanly(code, err);
    if (!clean) return clean;
    if (code != exitCode)
        return ::testing::AssertionFailure() << "exit code " << code << ", expected " << exitCode << "\nstderr:\n"
                                             << err;
    if (!HasLine(err, line))
        return ::testing::AssertionFailure() << "no line of stderr is \"" << line << "\"\nstderr:\n" << err;
    return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult Refused(const RunResult& r, int exitCode, const std::string& line)
{
    // A RunResult has no watchdog flag, so stopped is passed as false; a signal becomes 128 plus
    // its number to reach the signal branch.
    return Check(r.signal != 0 ? 128 + r.signal : r.exitCode, false, r.err, exitCode, line);
}

::testing::AssertionResult Refused(const ChildPeak& peak, const std::string& err, int exitCode,
                                   const std::string& line)
{
    return Check(peak.exitCode, peak.stopped, err, exitCode, line);
}
