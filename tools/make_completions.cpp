// Writes the bash, zsh and fish completions of tallyglass from the program's one option table,
// so a new option is completed the moment the parser knows it.
//
//   tallyglass_make_completions OUTPUT_DIR
//
// writes OUTPUT_DIR/tallyglass.bash, OUTPUT_DIR/_tallyglass and OUTPUT_DIR/tallyglass.fish.

#include <cstdio>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "config/CommandLineOptions.h"

namespace {

using tallyglass::CommandLineOption;
using tallyglass::OptionValueKind;

// A single space separates the words because compgen -W, a zsh (...) list and fish's -a all split
// on it. A choice that itself held a space would be offered as two.
std::string joined(std::span<const std::string_view> words) {
    return tallyglass::joinedWords(words, " ", " ");
}

// Text inside single quotes of a POSIX shell (bash, zsh).
std::string shellQuoted(std::string_view text) {
    std::string quoted;
    for (char c : text) {
        // Nothing can be escaped inside POSIX single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: don't becomes don'\''t.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted;
}

// A help text in a zsh _arguments spec, where brackets and colons are syntax.
std::string zshHelp(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (c == '[' || c == ']' || c == ':' || c == '\\') {
            escaped += '\\';
        }
        escaped += c;
    }
    // Shell quoting comes last. Done first, the backslash it adds would itself be doubled by the
    // loop above. With this order a:b's becomes a\:b'\''s.
    return shellQuoted(escaped);
}

// Text inside single quotes of fish, which escapes quotes and backslashes.
std::string fishQuoted(std::string_view text) {
    std::string quoted;
    for (char c : text) {
        if (c == '\'' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted;
}

// The script has two parts: a case on the previous word that completes an option's value, then one
// flat word list for every other position.
std::string bash(std::span<const CommandLineOption> options) {
    std::ostringstream out;
    out << "# bash completion for tallyglass, generated from its option table\n\n"
        << "_tallyglass() {\n"
        << "    local cur prev words cword split\n"
        << "    _init_completion -s || return\n\n"
        << "    case $prev in\n";
    for (const auto& option : options) {
        // A flag without a value gets no case arm, so the word after it falls through to the
        // general list.
        if (!option.takesValue()) {
            continue;
        }
        out << "        " << option.name << ")\n";
        switch (option.valueKind) {
            case OptionValueKind::choice:
                out << "            COMPREPLY=($(compgen -W '" << joined(option.choices)
                    << "' -- \"$cur\"))\n";
                break;
            case OptionValueKind::path:
                out << "            _filedir\n";
                break;
            // Numbers and free text have nothing to suggest. The arm still returns, which keeps
            // option names from being offered as the value.
            default:
                break;
        }
        out << "            return\n            ;;\n";
    }
    // _init_completion -s splits --name=value into prev and cur and sets split to true. Such a
    // word that no arm handled stops here instead of being completed from the general list.
    out << "    esac\n"
        << "    $split && return\n\n"
        << "    COMPREPLY=($(compgen -W '";
    std::string names;
    for (const auto& word : tallyglass::commandWords()) {
        names += std::string(names.empty() ? "" : " ") + std::string(word.name);
    }
    for (const auto& option : options) {
        if (!option.shortName.empty()) {
            names += std::string(names.empty() ? "" : " ") + std::string(option.shortName);
        }
        names += std::string(names.empty() ? "" : " ") + std::string(option.name);
    }
    out << names << "' -- \"$cur\"))\n"
        << "} &&\n"
        << "    complete -F _tallyglass tallyglass\n";
    return out.str();
}

// Each option becomes one _arguments spec on its own continued line, such as
// --name'=[help]:value:(a b)' for a choice.
std::string zsh(std::span<const CommandLineOption> options) {
    std::ostringstream out;
    out << "#compdef tallyglass\n"
        << "# zsh completion for tallyglass, generated from its option table\n\n"
        << "_arguments -s -S";
    for (const auto& option : options) {
        // -v may be given twice; every other option counts once.
        const bool repeatable = option.name == "--verbose";
        std::string names = std::string(option.name);
        if (!option.shortName.empty()) {
            // The braces stay outside the quotes so that zsh expands them: {-v,--verbose}'[help]'
            // becomes two specs sharing one help text.
            names = "{" + std::string(option.shortName) + "," + names + "}";
        }
        // The = after the name lets the value follow in the same word or in the next one.
        out << " \\\n  " << (repeatable ? "'*'" : "") << names << "'"
            << (option.takesValue() ? "=" : "") << "[" << zshHelp(option.help) << "]";
        if (option.takesValue()) {
            out << ":" << zshHelp(option.valueText()) << ":";
            switch (option.valueKind) {
                case OptionValueKind::choice:
                    out << "(" << joined(option.choices) << ")";
                    break;
                case OptionValueKind::path:
                    out << "_files";
                    break;
                default:
                    // A lone space as the action makes zsh show the value's description without
                    // offering matches.
                    out << " ";
                    break;
            }
        }
        out << "'";
    }
    std::string words;
    for (const auto& word : tallyglass::commandWords()) {
        words += (words.empty() ? "" : " ") + std::string(word.name);
    }
    // The double colon marks the command word as an optional positional argument.
    out << " \\\n  '::command:(" << words << ")'\n";
    return out.str();
}

std::string fish(std::span<const CommandLineOption> options) {
    std::ostringstream out;
    // The bare -f turns file names off for the whole command; path options turn them back on below
    // with -F.
    out << "# fish completion for tallyglass, generated from its option table\n\n"
        << "complete -c tallyglass -f\n";
    // The condition offers command words only until one has been typed.
    for (const auto& word : tallyglass::commandWords()) {
        out << "complete -c tallyglass -n __fish_use_subcommand -a " << word.name << " -d '"
            << fishQuoted(word.help) << "'\n";
    }
    for (const auto& option : options) {
        out << "complete -c tallyglass";
        if (!option.shortName.empty()) {
            // Fish wants names without dashes, so -v is written as v and --verbose as verbose.
            out << " -s " << option.shortName.substr(1);
        }
        out << " -l " << option.name.substr(2);
        switch (option.valueKind) {
            case OptionValueKind::none:
                break;
            case OptionValueKind::choice:
                out << " -x -a '" << fishQuoted(joined(option.choices)) << "'";
                break;
            case OptionValueKind::path:
                out << " -r -F";
                break;
            case OptionValueKind::number:
            case OptionValueKind::text:
                // -x requires a value and offers no files.
                out << " -x";
                break;
        }
        out << " -d '" << fishQuoted(option.help) << "'\n";
    }
    return out.str();
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    // Output is buffered, so the flush brings out a late write error; a failed open also shows
    // here, as the stream is already in a failed state.
    if (!file.flush()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    const auto options = tallyglass::commandLineOptions();
    // The first failure skips the remaining files but leaves those already written. The folder
    // must exist, since opening a file does not create it.
    const bool written = writeFile(folder + "/tallyglass.bash", bash(options)) &&
                         writeFile(folder + "/_tallyglass", zsh(options)) &&
                         writeFile(folder + "/tallyglass.fish", fish(options));
    return written ? 0 : 1;
}
