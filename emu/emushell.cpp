// The emulated shell: runs exactly the command lines the platform services use, with
// pipes, grep filters and the redirections to /dev/null and to log files.
#include <cstring>
#include <fstream>
#include <regex>
#include <string_view>

#include "emuhost.h"

namespace emu {

namespace {

// Operator tells a real operator from a word that only looks like one. In grep "|" the quoted bar
// becomes a word with Operator false, so RunCommandLine passes it to grep instead of starting a
// new stage. Code that handles tokens has to test the flag before it compares Text.
struct Token {
    std::string Text;
    bool Operator = false;
};

// Splits a command line into words and the operators | > >> 2>&1 &.
bool Tokenize(const std::string& line, const std::string& shell_name, std::vector<Token>* tokens) {
    size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            ++i;
            continue;
        }
        if (c == '|') {
            tokens->push_back({"|", true});
            ++i;
            continue;
        }
        // This has to be tested at the start of a token and before the word loop, which would
        // otherwise take the 2 as a word of its own and leave > and & as separate operators.
        if (line.compare(i, 4, "2>&1") == 0) {
            tokens->push_back({"2>&1", true});
            i += 4;
            continue;
        }
        if (c == '>') {
            if (i + 1 < line.size() && line[i + 1] == '>') {
                tokens->push_back({">>", true});
                i += 2;
            } else {
                tokens->push_back({">", true});
                ++i;
            }
            continue;
        }
        if (c == '&') {
            tokens->push_back({"&", true});
            ++i;
            continue;
        }
        // Adjacent plain and quoted pieces join into one word, so a"b c"d gives the single word ab
        // cd. An empty pair of quotes still yields a token, with empty text. The character that
        // got here is no blank or operator, so each pass consumes something.
        std::string word;
        while (i < line.size()) {
            c = line[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '|' || c == '>' || c == '&') break;
            if (c == '"' || c == '\'') {
                size_t end = line.find(c, i + 1);
                // A quote that is never closed refuses the whole line; the caller turns this into
                // exit status 2 and runs nothing.
                if (end == std::string::npos) return false;
                std::string quoted = line.substr(i + 1, end - i - 1);
                // As in a real shell, $0 is replaced inside double quotes and in bare text but
                // stays literal inside single quotes.
                if (c == '"') {
                    for (size_t p; (p = quoted.find("$0")) != std::string::npos;) quoted.replace(p, 2, shell_name);
                }
                word += quoted;
                i = end + 1;
                continue;
            }
            if (c == '$' && i + 1 < line.size() && line[i + 1] == '0') {
                word += shell_name;
                i += 2;
                continue;
            }
            word += c;
            ++i;
        }
        tokens->push_back({word, false});
    }
    return true;
}

// The lines of a text, without their line ends; a last line without one counts too.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A basic expression made of plain characters, '.', a '*' after a character or '.', a leading
// '^' and a trailing '$' (what the platform services' filters use) matches here without building
// a std::regex, which costs more than the search itself on a long listing.
bool SimplePattern(std::string_view pattern) {
    if (!pattern.empty() && pattern.front() == '^') pattern.remove_prefix(1);
    if (!pattern.empty() && pattern.front() == '*') return false;  // a leading '*' is a plain star
    if (pattern.find("**") != std::string_view::npos) return false;
    return pattern.find_first_of("[]\\") == std::string_view::npos &&
           pattern.find('^') == std::string_view::npos &&
           (pattern.find('$') == std::string_view::npos || pattern.find('$') == pattern.size() - 1);
}

bool MatchHere(std::string_view pattern, std::string_view text);

// c* at the front of the text, then the rest of the pattern; the longest run is tried first.
bool MatchStar(char c, std::string_view pattern, std::string_view text) {
    size_t run = 0;
    while (run < text.size() && (c == '.' || text[run] == c)) ++run;
    // Counts from run down to 0 inclusive; testing before the decrement keeps the unsigned counter
    // from wrapping. For a.*c on abcd the star can cover bcd (run 3): taking 3 and 2 fails, taking
    // 1 leaves cd, which matches c.
    for (size_t taken = run + 1; taken-- > 0;) {
        if (MatchHere(pattern, text.substr(taken))) return true;
    }
    return false;
}

// Matches only at the front of the text and may leave text over; an exhausted pattern is a match.
// The star test comes first because a starred character may match nothing, even at the end of the
// text, and the $ test must precede the plain comparison, which would look for a literal dollar
// sign.
bool MatchHere(std::string_view pattern, std::string_view text) {
    while (!pattern.empty()) {
        if (pattern.size() >= 2 && pattern[1] == '*') return MatchStar(pattern[0], pattern.substr(2), text);
        if (pattern == "$") return text.empty();
        if (text.empty() || (pattern[0] != '.' && pattern[0] != text[0])) return false;
        pattern.remove_prefix(1);
        text.remove_prefix(1);
    }
    return true;
}

// Tries MatchHere at each possible start, or only at the front when the pattern begins with ^.
bool SimpleSearch(std::string_view pattern, std::string_view line) {
    if (!pattern.empty() && pattern.front() == '^') return MatchHere(pattern.substr(1), line);
    // A pattern that starts with a plain character can only match where that character stands.
    const bool leading_plain = !pattern.empty() && pattern[0] != '.' && pattern[0] != '$' &&
                               (pattern.size() < 2 || pattern[1] != '*');
    // The position just past the last character is tried too, so that $ or x* can match there and
    // on an empty line.
    for (size_t start = 0; start <= line.size(); ++start) {
        if (leading_plain) {
            // Jumps straight to the next candidate. For b$ on abab the tries are at 1, where ab is
            // left over, and at 3, which matches.
            start = line.find(pattern[0], start);
            if (start == std::string_view::npos) return false;
        }
        if (MatchHere(pattern, line.substr(start))) return true;
    }
    return false;
}

}  // namespace


// A name that is already registered gets the new program in place of the old one.
void EmuHost::AddProgram(const std::string& name, EmuProgram program) { Programs_[name] = std::move(program); }

// Parses the whole line before running anything, so a syntax error in a late stage (status 2)
// leaves the earlier stages unrun. Stages then run one after another, each to completion, with the
// output passed on as a string. The status returned is that of the last stage, as in a shell
// pipeline.
EmuProgramResult EmuHost::RunCommandLine(const std::string& command_line) {
    // Recorded before parsing, so refused lines show up here as well.
    CommandsRun.push_back(command_line);
    std::vector<Token> tokens;
    if (!Tokenize(command_line, ShellName, &tokens)) return {2, ""};

    struct Stage {
        std::vector<std::string> Argv;
        std::string AppendTo, WriteTo;
        bool Discard = false;
    };
    std::vector<Stage> stages(1);
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        // Fetched anew for each token, because emplace_back below can move the stages and leave an
        // older reference dangling.
        Stage& stage = stages.back();
        if (!t.Operator) {
            stage.Argv.push_back(t.Text);
            continue;
        }
        if (t.Text == "|") {
            if (stage.Argv.empty()) return {2, ""};
            stages.emplace_back();
        } else if (t.Text == "2>&1") {
            // stderr goes where stdout goes; programs here write nothing to stderr
        } else if (t.Text == ">" || t.Text == ">>") {
            size_t target = i + 1;
            // Lets >& file and >>& file through as plain redirections.
            if (target < tokens.size() && tokens[target].Operator && tokens[target].Text == "&") ++target;
            if (target >= tokens.size() || tokens[target].Operator) return {2, ""};
            const std::string& path = tokens[target].Text;
            if (path == "/dev/null") {
                stage.Discard = true;
            } else if (t.Text == ">>") {
                stage.AppendTo = path;
            } else {
                stage.WriteTo = path;
            }
            // The path token is used up here; without this it would also be added to the program's
            // arguments.
            i = target;
        } else {
            return {2, ""};  // background jobs are not run here
        }
    }
    // Catches an empty line, a trailing bar and a redirection without a program. With the same
    // test at each bar, it ensures that every stage has an Argv[0] for the lookup below.
    if (stages.back().Argv.empty()) return {2, ""};

    EmuProgramResult result;
    std::string input;
    for (auto& stage : stages) {
        auto program = Programs_.find(stage.Argv[0]);
        if (program == Programs_.end()) {
            // An unknown program gives the shell's usual 127, but the pipeline goes on and the
            // next stage reads empty input.
            result = {127, ""};
        } else {
            result = program->second(*this, stage.Argv, input);
        }
        // Discarding wins over a file named in the same stage, which is then not even opened;
        // likewise >> wins over > when both are given.
        if (stage.Discard) {
            result.Output.clear();
        } else if (!stage.AppendTo.empty() || !stage.WriteTo.empty()) {
            auto path = HostPath(stage.AppendTo.empty() ? stage.WriteTo : stage.AppendTo);
            std::ofstream out(path, stage.AppendTo.empty() ? std::ios::trunc : std::ios::app);
            if (!out) {
                result = {1, ""};
            } else {
                out << result.Output;
                result.Output.clear();
            }
        }
        // After a redirection this is empty, so the next stage gets no input, while the exit
        // status stays the program's own.
        input = result.Output;
    }
    return result;
}

// Each program receives the host, its arguments with its own name at index 0, and the previous
// stage's output as input.
void EmuHost::InstallBasePrograms() {
    AddProgram("echo", [](EmuHost&, const std::vector<std::string>& argv, const std::string&) {
        std::string out;
        for (size_t i = 1; i < argv.size(); ++i) out += (i > 1 ? " " : "") + argv[i];
        return EmuProgramResult{0, out + "\n"};
    });
    AddProgram("uname", [](EmuHost& host, const std::vector<std::string>& argv, const std::string&) {
        // Only a lone -m asks for the architecture; other arguments are ignored and give the
        // system name.
        if (argv.size() == 2 && argv[1] == "-m") return EmuProgramResult{0, host.MachineArch + "\n"};
        return EmuProgramResult{0, "FreeBSD\n"};
    });
    AddProgram("clear", [](EmuHost&, const std::vector<std::string>&, const std::string&) {
        return EmuProgramResult{0, "\x1b[H\x1b[2J"};
    });
    AddProgram("reboot", [](EmuHost& host, const std::vector<std::string>&, const std::string&) {
        ++host.RebootRequests;
        return EmuProgramResult{0, ""};
    });
    AddProgram("ls", [](EmuHost& host, const std::vector<std::string>& argv, const std::string&) {
        EmuProgramResult result{0, ""};
        // A missing path sets status 1 but does not stop the loop, so the paths that exist are
        // still listed.
        for (size_t i = 1; i < argv.size(); ++i) {
            if (host.FileExists(argv[i])) {
                result.Output += argv[i] + "\n";
            } else {
                result.ExitStatus = 1;
            }
        }
        return result;
    });
    AddProgram("tail", [](EmuHost& host, const std::vector<std::string>& argv, const std::string&) {
        // "tail -f" would follow for ever; here it shows what the file holds and ends
        if (argv.empty()) return EmuProgramResult{1, ""};
        // The last argument is taken as the file, and options before it are ignored.
        const std::string& path = argv.back();
        if (!host.FileExists(path)) return EmuProgramResult{1, ""};
        return EmuProgramResult{0, host.FileContents(path)};
    });
    AddProgram("grep", [](EmuHost&, const std::vector<std::string>& argv, const std::string& input) {
        // Takes exactly one pattern and no options or file names. Statuses follow the usual grep:
        // 0 for a match, 1 for none, 2 for bad usage or a bad pattern.
        if (argv.size() != 2) return EmuProgramResult{2, ""};
        // A pattern without a basic expression's special characters matches as plain text.
        const std::string& text = argv[1];
        const bool plain = text.find_first_of(".[]*^$\\") == std::string::npos;
        const bool simple = !plain && SimplePattern(text);
        std::regex pattern;
        try {
            if (!plain && !simple) pattern = std::regex(text, std::regex::basic);
        } catch (const std::regex_error&) {
            return EmuProgramResult{2, ""};
        }
        EmuProgramResult result{1, ""};
        for (std::string_view line : Lines(input)) {
            if (plain    ? line.find(text) != std::string_view::npos
                : simple ? SimpleSearch(text, line)
                         : std::regex_search(line.begin(), line.end(), pattern)) {
                result.Output += line;
                result.Output += '\n';
                result.ExitStatus = 0;
            }
        }
        return result;
    });
}

int EmuHost::System(const char* command) {
    if (command == nullptr) return 1;
    // The plain exit status, not the encoded wait status that the C library's system gives on
    // POSIX; the output is dropped.
    return RunCommandLine(command).ExitStatus;
}

FILE* EmuHost::Popen(const char* command) {
    // These failures come before the command runs, so it has no effects and is not added to
    // CommandsRun.
    if (command == nullptr || PopenFails ||
        (UnameFails && std::strncmp(command, "uname", 5) == 0)) {
        SetError(KOP_HOST_EMFILE);
        return nullptr;
    }
    // The command finishes here; the stream only replays its stored output.
    auto result = RunCommandLine(command);
    auto pipe = std::make_unique<Pipe>();
    pipe->Output = std::move(result.Output);
    pipe->ExitStatus = result.ExitStatus;
    cookie_io_functions_t functions{};
    functions.read = [](void* cookie, char* buffer, size_t size) -> ssize_t {
        auto* p = static_cast<Pipe*>(cookie);
        // At the end of the output this is 0, which the stream reports as end of file.
        size_t n = std::min(size, p->Output.size() - p->Position);
        std::memcpy(buffer, p->Output.data() + p->Position, n);
        p->Position += n;
        return static_cast<ssize_t>(n);
    };
    FILE* file = fopencookie(pipe.get(), "r", functions);
    if (file == nullptr) {
        SetError(KOP_HOST_ENOMEM);
        return nullptr;
    }
    // The stream's cookie is the raw Pipe pointer. Moving the owner into the map leaves the object
    // at the same address, and it must stay there until Pclose.
    Pipes_[file] = std::move(pipe);
    return file;
}

int EmuHost::Pclose(FILE* file) {
    auto it = Pipes_.find(file);
    if (it == Pipes_.end()) {
        SetError(KOP_HOST_EBADF);
        return -1;
    }
    int status = it->second->ExitStatus;
    // The status is copied and the stream closed before the erase, which destroys the Pipe that
    // the stream's cookie points to.
    std::fclose(file);
    Pipes_.erase(it);
    return status;
}

}  // namespace emu
