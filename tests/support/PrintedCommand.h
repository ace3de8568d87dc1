// The commands a tool prints on its standard error as the way on ("to go on: kvrsim
// --out ...", "the command that made it makes it again: kvrsim ..."), read back the way
// a shell reads them, so that a test can run each one exactly as a person would paste it.
#pragma once

#include <string>
#include <vector>

/// The words of one shell command at the start of `text`: plain words, backslash
/// escapes, '...', "..." (where \" \\ \$ \` escape) and $'...' (\xNN, \\, \', \n, \t).
/// Reading stops at the end of the line or at an unquoted ; & | ( ) < > or backtick,
/// which a pasted line would give to the shell; `*end` (when given) is where it stopped.
/// False when a quote is not closed before the end of the text.
bool ShellWords(const std::string& text, std::vector<std::string>* words, size_t* end = nullptr);

struct PrintedCommand {
    std::string line;               ///< the whole line of standard error it was printed in
    std::string text;               ///< the command as printed, its program's name first
    std::vector<std::string> args;  ///< its words after the program's name, as the shell passes them
    bool readable = true;           ///< false when a shell could not read it (an open quote)
};

/// Every command of `program` that `err` prints: each word `program` (at a line's start
/// or after a blank, a colon, a quote or a backtick) followed by a blank and an option
/// ("kvrsim --out ..."), so that the line's own "kvrsim: " prefix is not taken for one.
std::vector<PrintedCommand> PrintedCommands(const std::string& err, const std::string& program = "kvrsim");

/// The value after the first word `option` of `args`, or "" when it is not there.
std::string OptionValue(const std::vector<std::string>& args, const std::string& option);

/// The frames `--frames A B` of `args` ({0, 0} when not given or not numbers).
std::pair<int, int> FramesOf(const std::vector<std::string>& args);
