// Fuzzes the run record reader with arbitrary texts: kvrsim reads a record from beside
// a cache, where anything may have been copied, edited or damaged.
//
// Beyond not crashing, a text that reads must read again as the same record once
// written: the writer's text is the reader's, and whatever the reader takes the writer
// can say (a finding otherwise: the process aborts).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tools/kvrsim/Command.h"
#include "tools/kvrsim/RunRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    simscene::RunRecord record;
    std::string cause;
    if (simscene::ParseRunRecord(text, &record, &cause) != 1) {
        if (cause.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    const std::string written = simscene::RunRecordText(record);
    simscene::RunRecord again;
    if (simscene::ParseRunRecord(written, &again, &cause) != 1) std::abort();
    if (simscene::RunRecordText(again) != written) std::abort();
    // What a resume reads of it stays within what it holds.
    for (const simscene::RecordedFile& f : record.frames) (void)simscene::FindFrame(record, f.frame);
    (void)simscene::StateAt(record, record.frames.empty() ? 0 : record.frames.back().frame);
    // A journal line read back as a command is one value: its key reads back as itself.
    std::vector<const simscene::RunTask*> lines;
    if (record.hasTask) lines.push_back(&record.task);
    for (const simscene::RunTask& d : record.done) lines.push_back(&d);
    for (const simscene::RunTask* line : lines) {
        simscene::Command command, again;
        if (!simscene::CommandOfKey(line->command, record.version, L"f/p_.kvc", &command)) continue;
        const std::string key = simscene::KeyText(command);
        if (key.rfind("--frames ", 0) == 0 && key.find(" crc32:") != std::string::npos) continue;
        if (!simscene::CommandOfKey(key, simscene::kRunRecordVersion, L"f/p_.kvc", &again)) std::abort();
        if (simscene::KeyText(again) != key) std::abort();
    }
    return 0;
}
