#include "converter/Console.h"

#include <cstdio>

#include "platform/WideString.h"

void StdoutConsole::Write(const std::wstring& text)
{
    // Encoded the same lossless way as file names, so a path holding bytes that are
    // not valid UTF-8 is printed exactly as the user typed it. All console output of
    // the converter goes through here, so the stream is never used both wide and narrow.
    const std::string bytes = NarrowPath(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

void StdoutConsole::WriteError(const std::wstring& line)
{
    // stdout first, so that a terminal showing both streams shows each diagnostic
    // after the text it belongs to.
    std::fflush(stdout);
    const std::string bytes = "kvrconvert: " + NarrowPath(line) + "\n";
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}
