// Checks that a run of one of the build's programs was the refusal a test expects.
//
// A sanitized program that fails a check ends with 134 (SIGABRT, under abort_on_error)
// or exits 1 with its report on standard error, the code most refusals use: a test
// that takes any non-zero exit, or exit 1 alone, for the refusal would pass on it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/PeakMemory.h"
#include "support/RunProgram.h"

/// Whether `r` is the refusal expected: the program exited by itself with `exitCode`
/// (no signal, no watchdog), no sanitizer reported on its standard error, and a whole
/// line of standard error is `line`. The failure says which of these did not hold, with
/// what the program wrote. Use as EXPECT_TRUE(Refused(r, 1, "...")).
::testing::AssertionResult Refused(const RunResult& r, int exitCode, const std::string& line);

/// The same for a run measured by RunWithPeakMemory, given what it wrote to `err`.
::testing::AssertionResult Refused(const ChildPeak& peak, const std::string& err, int exitCode,
                                   const std::string& line);
