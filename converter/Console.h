// The converter's one console path: every text goes out as wide characters.
#pragma once

#include <string>

class Console {
public:
    virtual ~Console() = default;
    virtual void Write(const std::wstring& text) = 0;
};

/// Writes to stdout, encoding the wide text as UTF-8 (bytes that came from undecodable
/// command-line arguments are restored as they were).
class StdoutConsole final : public Console {
public:
    void Write(const std::wstring& text) override;
};

/// Collects the text, for tests.
class StringConsole final : public Console {
public:
    void Write(const std::wstring& text) override { text_ += text; }
    const std::wstring& Text() const { return text_; }

private:
    std::wstring text_;
};
