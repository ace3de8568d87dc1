// A table of command lines for a tool under test: each row's exit code and its whole
// standard error, the tool run by the caller's own launcher (its fixed options).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RunProgram.h"

namespace tooltable {

struct Row {
    std::string name;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
};

/// Runs every row through `run` (args to RunResult) and compares exit code and stderr.
template <class Run>
void RunRows(const std::vector<Row>& rows, Run run)
{
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RunResult r = run(row.args);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.out << r.err;
        EXPECT_EQ(r.err, row.err) << r.out;
    }
}

}  // namespace tooltable
