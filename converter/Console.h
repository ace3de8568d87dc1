// The converter's one console path: every text goes out as wide characters.
#pragma once

#include <string>
#include <vector>

class Console {
public:
    virtual ~Console() = default;
    virtual void Write(const std::wstring& text) = 0;
    /// One diagnostic line (without the program name and the new line): what went wrong
    /// and why, kept apart from the converter's fixed texts so that scripts reading those
    /// are not disturbed.
    virtual void WriteError(const std::wstring& line) = 0;
};

/// Writes to stdout, and diagnostics as "kvrconvert: <line>" to stderr, encoding the
/// wide text as UTF-8 (bytes that came from undecodable command-line arguments are
/// restored as they were).
class StdoutConsole final : public Console {
public:
    void Write(const std::wstring& text) override;
    void WriteError(const std::wstring& line) override;
};

/// Collects the text, for tests.
class StringConsole final : public Console {
public:
    void Write(const std::wstring& text) override { text_ += text; }
    void WriteError(const std::wstring& line) override { errors_.push_back(line); }
    const std::wstring& Text() const { return text_; }
    const std::vector<std::wstring>& Errors() const { return errors_; }

private:
    std::wstring text_;
    std::vector<std::wstring> errors_;
};
