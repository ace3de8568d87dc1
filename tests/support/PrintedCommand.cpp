/*
 * Finds the commands a program printed in its error output and splits them into words the way a
 * POSIX shell would, without expansion. PrintedCommands looks for each "program --" that starts a
 * word and hands the rest of that line to ShellWords. ShellWords reads words up to an unquoted
 * operator or newline, undoing backslashes, single quotes, $'...' escapes and double quotes.
 * OptionValue and FramesOf then read options from the resulting argument lists.
 */
#include "support/PrintedCommand.h"

#include <cstdlib>
#include <string_view>

namespace {

// Gives the value of one hexadecimal digit in either case, or -1, which ends a \x escape.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ShellWords(const std::string& text, std::vector<std::string>* words, size_t* end)
{
    words->clear();
    size_t at = 0;
    const size_t n = text.size();
    bool closed = true;
    while (at < n) {
        while (at < n && (text[at] == ' ' || text[at] == '\t')) ++at;
        // An operator where a word would start ends the whole command, so a redirection or a
        // following command never becomes a word.
        if (at >= n || text[at] == '\n' || std::string_view(";&|()<>`").find(text[at]) != std::string_view::npos)
            break;
        std::string word;
        while (at < n) {
            const char c = text[at];
            if (c == ' ' || c == '\t' || c == '\n' ||
                std::string_view(";&|()<>`").find(c) != std::string_view::npos)
                break;
            if (c == '\\') {
                // A backslash before a newline joins the lines and adds nothing; a lone backslash
                // at the very end is dropped.
                if (at + 1 < n && text[at + 1] != '\n') word += text[at + 1];
                at += 2;
            } else if (c == '\'') {
                const size_t close = text.find('\'', at + 1);
                if (close == std::string::npos) {
                    closed = false;
                    // Setting at to n makes *end cover the whole text when a single quote is left
                    // open.
                    at = n;
                    break;
                }
                word += text.substr(at + 1, close - at - 1);
                at = close + 1;
            } else if (c == '$' && at + 1 < n && text[at + 1] == '\'') {
                at += 2;
                bool done = false;
                while (at < n && !done) {
                    const char q = text[at];
                    if (q == '\'') {
                        done = true;
                        ++at;
                    } else if (q == '\\' && at + 1 < n) {
                        const char e = text[at + 1];
                        at += 2;
                        if (e == 'x') {
                            int value = 0, digits = 0;
                            // \x takes at most two hex digits, so \x41z gives A then z; a \x with
                            // no digit adds a zero byte.
                            while (digits < 2 && at < n && HexDigit(text[at]) >= 0) {
                                value = value * 16 + HexDigit(text[at]);
                                ++at;
                                ++digits;
                            }
                            word += static_cast<char>(value);
                        } else if (e == 'n') {
                            word += '\n';
                        } else if (e == 't') {
                            word += '\t';
                        } else if (e == 'r') {
                            word += '\r';
                        } else if (e == 'e' || e == 'E') {
                            word += '\x1b';
                        } else {
                            word += e;  // \\ \' \" \?
                        }
                    } else {
                        word += q;
                        ++at;
                    }
                }
                if (!done) {
                    closed = false;
                    break;
                }
            } else if (c == '"') {
                ++at;
                bool done = false;
                while (at < n && !done) {
                    const char q = text[at];
                    if (q == '"') {
                        done = true;
                        ++at;
                    } else if (q == '\\' && at + 1 < n &&
                               std::string_view("\"\\$`\n").find(text[at + 1]) != std::string_view::npos) {
                        if (text[at + 1] != '\n') word += text[at + 1];
                        at += 2;
                    } else {
                        word += q;
                        ++at;
                    }
                }
                if (!done) {
                    closed = false;
                    break;
                }
            } else {
                word += c;
                ++at;
            }
        }
        words->push_back(word);
        if (!closed) break;
    }
    if (end) *end = at;
    return closed;
}

std::vector<PrintedCommand> PrintedCommands(const std::string& err, const std::string& program)
{
    std::vector<PrintedCommand> found;
    size_t lineStart = 0;
    while (lineStart < err.size()) {
        size_t lineEnd = err.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = err.size();
        const std::string line = err.substr(lineStart, lineEnd - lineStart);
        const std::string head = program + " --";
        // A match counts only at the line's start or after a blank, colon or quote, so "myprogram
        // --x" is not taken for "program --x".
        for (size_t at = line.find(head); at != std::string::npos; at = line.find(head, at + 1)) {
            if (at > 0 && std::string_view(" \t:'\"`").find(line[at - 1]) == std::string_view::npos) continue;
            PrintedCommand c;
            c.line = line;
            size_t stop = 0;
            std::vector<std::string> words;
            c.readable = ShellWords(line.substr(at), &words, &stop);
            c.text = line.substr(at, stop);
            while (!c.text.empty() && (c.text.back() == ' ' || c.text.back() == '\t')) c.text.pop_back();
            // The first word is the program itself; args holds only what follows it.
            if (!words.empty()) words.erase(words.begin());
            c.args = words;
            found.push_back(c);
            // Skipping to the end of the parsed command keeps the search from matching a "program
            // --" found inside that command's own words.
            at += stop > 0 ? stop - 1 : 0;
        }
        lineStart = lineEnd + 1;
    }
    return found;
}

std::string OptionValue(const std::vector<std::string>& args, const std::string& option)
{
    // Returns the word after the first occurrence of the option; a missing option or one in last
    // place gives "", the same as an empty value.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == option) return args[i + 1];
    return {};
}

std::pair<int, int> FramesOf(const std::vector<std::string>& args)
{
    // Only the first "--frames" is read: "--frames 3 x", or an empty or partly numeric value,
    // gives {0, 0}, even when a later --frames is valid.
    for (size_t i = 0; i + 2 < args.size(); ++i) {
        if (args[i] != "--frames") continue;
        char* e1 = nullptr;
        char* e2 = nullptr;
        const long a = std::strtol(args[i + 1].c_str(), &e1, 10);
        const long b = std::strtol(args[i + 2].c_str(), &e2, 10);
        if (*e1 != '\0' || *e2 != '\0' || args[i + 1].empty() || args[i + 2].empty()) return {0, 0};
        return {static_cast<int>(a), static_cast<int>(b)};
    }
    return {0, 0};
}
