/*
 * Runs the screen program in a tmux server of its own and lets a test type keys, read text or
 * coloured cells and collect the outcome. The constructor writes the configuration and starts the
 * session. Keys are counted as they are sent, and reads first wait until the pane's title reports
 * that many as handled or the pane is dead, so a test does not see a half-processed key. Finish
 * waits for the exit and parses the result file; the destructor kills the server.
 */
#include "support/tmuxscreen.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <sstream>

#include "emuhost.h"
#include "support/testhost.h"

extern char** environ;

namespace {

constexpr int TMUX_POLL_MS = 20;
// How long a key may take to be handled before the driver counts as stuck: far beyond any screen's
// work on a loaded machine.
constexpr int TMUX_HANDLED_BOUND_MS = 60000;

// Together with the process id this gives each screen its own server name, so several can run side
// by side.
std::atomic<int> TmuxServerCount{0};

// Quotes a word for the shell tmux runs the command with.
std::string TmuxQuote(const std::string& word) {
    // Nothing is special to the shell inside single quotes but the quote itself, which is closed,
    // escaped and reopened: it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Waits between two polls of the screen. The screen belongs to another process running in real
// time, so this wait is real.
void TmuxPause() {
    // nanosleep stores the remaining time in the same struct, so after a signal the loop sleeps
    // only the rest.
    struct timespec pause {0, TMUX_POLL_MS * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Runs a program with the arguments, without a shell; its standard output, and its exit code.
std::string TmuxRun(const std::vector<std::string>& arguments, int* exit_code) {
    int pipe_fds[2];
    // The caller sees -1 if the pipe or the spawn fails and no exit status is ever collected.
    if (exit_code) *exit_code = -1;
    if (pipe(pipe_fds) != 0) return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The actions run in the child in this order: the write end becomes standard output first,
    // then both original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    // Nested under a tmux of its own, tmux would refuse some commands: drop TMUX.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        if (std::string(*e).rfind("TMUX=", 0) != 0) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    // argv needs writable strings, so the arguments are copied; the pointers taken below stay good
    // as long as args is not changed.
    std::vector<std::string> args = arguments;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or the read loop would never see the
    // end of the output.
    close(pipe_fds[1]);
    std::string output;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t got;
        // The output is drained before waitpid; waiting first could hang on a child blocked by a
        // full pipe.
        while ((got = read(pipe_fds[0], buffer, sizeof(buffer))) != 0) {
            if (got < 0) {
                if (errno == EINTR) continue;
                break;
            }
            output.append(buffer, static_cast<size_t>(got));
        }
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A death by signal is reported the way a shell does it: signal 9 gives 137.
        if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    close(pipe_fds[0]);
    return output;
}

std::vector<std::string> TmuxSplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Trailing blanks are cut, but a blank row stays as an empty string, so an index in the
        // result is still the screen row.
        size_t end = line.find_last_not_of(' ');
        lines.push_back(end == std::string::npos ? "" : line.substr(0, end + 1));
    }
    return lines;
}

// ANSI colour index (30-37, 40-47 order) to the PC text-mode order.
constexpr int TmuxAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

const char* WemScreenBinaryPath() { return WEMSCREEN_BINARY; }

std::vector<std::vector<TmuxCell>> ParseTmuxCapture(const std::string& capture, int columns) {
    std::vector<std::vector<TmuxCell>> rows;
    // These attributes live outside the loop because they carry on across row ends until another
    // code changes them.
    bool bold = false, line_drawing = false;
    int foreground = -1, background = -1;
    std::vector<TmuxCell> row;
    // Bold selects the bright half of the palette: code 33 maps to 6 and, with bold, to 14. The
    // default colour stays -1 even when bold.
    auto foreground_of = [&]() { return foreground < 0 ? -1 : foreground + (bold ? 8 : 0); };
    for (size_t i = 0; i < capture.size(); ++i) {
        char c = capture[i];
        if (c == '\n') {
            // Pads a short row with default cells and cuts a long one, so each row has exactly the
            // asked width.
            row.resize(static_cast<size_t>(columns));
            rows.push_back(row);
            row.clear();
            continue;
        }
        // Shift-out and shift-in switch the line-drawing set on and off; they take up no cell.
        if (c == 0x0E) {
            line_drawing = true;
            continue;
        }
        if (c == 0x0F) {
            line_drawing = false;
            continue;
        }
        if (c == 0x1B && i + 1 < capture.size() && capture[i + 1] == '[') {
            size_t end = i + 2;
            while (end < capture.size() &&
                   (std::isdigit(static_cast<unsigned char>(capture[end])) || capture[end] == ';')) {
                ++end;
            }
            // A sequence cut off by the end of the capture ends the parsing; the cells collected
            // so far are still added as a row below.
            if (end >= capture.size()) break;
            // Only colour and attribute sequences are interpreted; one with another final letter
            // is skipped without adding a cell.
            if (capture[end] == 'm') {
                std::string parameters = capture.substr(i + 2, end - i - 2);
                if (parameters.empty()) parameters = "0";
                std::istringstream in(parameters);
                std::string item;
                while (std::getline(in, item, ';')) {
                    // An empty item counts as 0, a reset. For example, 1;33;44 sets bold,
                    // foreground 6 and background 1, so the next cells have foreground 14 on 1.
                    int code = item.empty() ? 0 : std::stoi(item);
                    if (code == 0) {
                        bold = false;
                        foreground = background = -1;
                    } else if (code == 1) {
                        bold = true;
                    } else if (code == 22) {
                        bold = false;
                    } else if (code >= 30 && code <= 37) {
                        foreground = TmuxAnsiToPc[code - 30];
                    } else if (code == 39) {
                        foreground = -1;
                    } else if (code >= 40 && code <= 47) {
                        background = TmuxAnsiToPc[code - 40];
                    } else if (code == 49) {
                        background = -1;
                    } else if (code >= 90 && code <= 97) {
                        foreground = TmuxAnsiToPc[code - 90] + 8;
                    }
                }
            }
            // Stops on the final letter; the loop's own increment then steps past it.
            i = end;
            continue;
        }
        TmuxCell cell;
        cell.Character = c;
        cell.Foreground = foreground_of();
        cell.Background = background;
        cell.LineDrawing = line_drawing;
        row.push_back(cell);
    }
    // The last row may lack its newline and would otherwise be lost.
    if (!row.empty()) {
        row.resize(static_cast<size_t>(columns));
        rows.push_back(row);
    }
    for (auto& r : rows) r.resize(static_cast<size_t>(columns));
    return rows;
}

TmuxScreen::TmuxScreen(const std::string& scenario, const std::vector<std::string>& arguments,
                       TmuxScreenOptions options) {
    namespace fs = std::filesystem;
    Server_ = "wemscreen-" + std::to_string(getpid()) + "-" + std::to_string(TmuxServerCount++);
    // A directory passed in belongs to the caller and outlives the screen; only one made here is
    // removed by the destructor.
    if (options.Directory.empty()) {
        Directory_ = MakeTempDirectory();
        OwnDirectory_ = true;
    } else {
        Directory_ = options.Directory;
    }
    fs::create_directories(Directory_ / "root");
    // Without the status line the program gets all the rows, and remain-on-exit keeps the dead
    // pane, so its last picture and exit status can still be read. The temporary stream closes at
    // the end of the statement, so the file is complete before tmux starts.
    std::ofstream(Directory_ / "tmux.conf") << "set -g status off\nset -g remain-on-exit on\n";
    std::ofstream(Directory_ / "machine.txt")
        << (options.MachineText.empty() ? std::string(emu::EmuMachine::DefaultText()) : options.MachineText);
    // exec replaces the shell, so the pane's process, and the exit status Finish reads, is that of
    // the screen program.
    std::string command = "cd " + TmuxQuote(Directory_.string()) + " && exec env TERM=" + TmuxQuote(options.Term) +
                          " " + TmuxQuote(WemScreenBinaryPath()) + " --machine machine.txt --root root --result " +
                          "result.txt";
    if (options.Rows == 50) command += " --rows 50";
    if (options.LineMode) command += " --line";
    if (!options.Play.empty()) command += " --play " + TmuxQuote(options.Play);
    if (options.KopDriver) command += " --kop-driver";
    command += " " + TmuxQuote(scenario);
    for (const auto& argument : arguments) command += " " + TmuxQuote(argument);
    int exit_code = -1;
    Tmux({"-f", (Directory_ / "tmux.conf").string(), "new-session", "-d", "-x", "80", "-y",
          std::to_string(options.Rows == 50 ? 50 : 25), command},
         &exit_code);
    Started_ = exit_code == 0;
}

TmuxScreen::~TmuxScreen() {
    // The server goes first, so the program is not left running in a directory that is being
    // removed.
    Tmux({"kill-server"});
    if (OwnDirectory_) {
        std::error_code ec;
        std::filesystem::remove_all(Directory_, ec);
    }
}

std::string TmuxScreen::Tmux(const std::vector<std::string>& arguments, int* exit_code) {
    // The -L name sends each command to this object's server and keeps it away from any tmux the
    // user is running.
    std::vector<std::string> full = {"tmux", "-L", Server_};
    full.insert(full.end(), arguments.begin(), arguments.end());
    return TmuxRun(full, exit_code);
}

std::string TmuxScreen::Capture(bool escapes) {
    // The -N flag keeps trailing spaces, which matter here because a blank cell can still carry a
    // background colour.
    if (escapes) return Tmux({"capture-pane", "-p", "-e", "-N"});
    return Tmux({"capture-pane", "-p"});
}

std::vector<std::string> TmuxScreen::Lines() {
    // The result of the wait is ignored: if the driver is stuck, the lines show whatever is on the
    // screen.
    WaitHandled();
    return TmuxSplitLines(Capture(false));
}

std::vector<std::vector<TmuxCell>> TmuxScreen::Cells() {
    WaitHandled();
    return ParseTmuxCapture(Capture(true));
}

bool TmuxScreen::Shows(const std::string& text) {
    WaitHandled();
    return Capture(false).find(text) != std::string::npos;
}

bool TmuxScreen::WaitForText(const std::string& text, int timeout_ms) {
    if (!WaitHandled()) return false;
    // The screen is checked before the time, so a timeout of 0 still looks once. Only the pauses
    // count towards the limit, not the time tmux takes to answer.
    for (int waited = 0;; waited += TMUX_POLL_MS) {
        if (Capture(false).find(text) != std::string::npos) return true;
        if (waited >= timeout_ms) return false;
        TmuxPause();
    }
}

bool TmuxScreen::WaitHandled() {
    // The driver's title is "wemscreen-keys N"; before its first wait for a key it is tmux's own.
    static const std::string prefix = "wemscreen-keys ";
    if (Stuck_) return false;  // one bound reached is the failure; the later waits do not repeat it
    for (int waited = 0;; waited += TMUX_POLL_MS) {
        std::string state = Tmux({"display-message", "-p", "#{pane_dead}|#{pane_title}"});
        while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
        if (state.rfind("1|", 0) == 0) return true;  // ended: nothing more will be drawn
        if (state.rfind("0|" + prefix, 0) == 0) {
            // The 2 skips the leading 0 and bar. The digits are checked first because stol throws
            // on other text. After 3 keys sent, a title count of 3 or more ends the wait.
            const std::string count = state.substr(2 + prefix.size());
            if (!count.empty() && count.find_first_not_of("0123456789") == std::string::npos &&
                std::stol(count) >= KeysSent_) {
                return true;
            }
        }
        if (waited >= TMUX_HANDLED_BOUND_MS) {
            Stuck_ = true;
            return false;
        }
        TmuxPause();
    }
}

bool TmuxScreen::Send(const std::string& key) {
    int exit_code = -1;
    if (key.size() == 1) {
        // As the byte itself: tmux would read some characters (';') as its own syntax.
        char hex[3];
        // Two hex digits and the terminator fill the buffer exactly. The unsigned cast keeps a
        // byte such as 0xC4 from being sign-extended and printed as a longer number.
        std::snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned char>(key[0]));
        Tmux({"send-keys", "-H", hex}, &exit_code);
    } else {
        Tmux({"send-keys", key}, &exit_code);
    }
    return exit_code == 0;
}

bool TmuxScreen::SendKey(const std::string& key, const std::string& shown) {
    // One key at a time: the driver decodes one key per terminal read.
    if (!WaitHandled() || !Send(key)) return false;
    // Counted only after tmux accepted the key; counting a failed send would make later waits
    // expect a key that never arrived.
    ++KeysSent_;
    if (!WaitHandled()) return false;
    // The text is looked for once, without polling, as the key has been handled by now; an empty
    // text skips the check.
    return shown.empty() || Capture(false).find(shown) != std::string::npos;
}

// For a key after which the program may end: it is counted like the others, but its handling is
// not awaited.
bool TmuxScreen::SendLastKey(const std::string& key) {
    if (!WaitHandled() || !Send(key)) return false;
    ++KeysSent_;
    return true;
}

// Not added to KeysSent_, so later waits do not expect the driver's title to count this key.
bool TmuxScreen::SendSignalKey(const std::string& key) { return WaitHandled() && Send(key); }

bool TmuxScreen::Finish(std::map<std::string, std::string>* results, int timeout_ms) {
    std::string state;
    int dead_polls = 0;
    for (int waited = 0;; waited += TMUX_POLL_MS) {
        // A live pane gives 0 after trimming, a dead one with a known status gives text such as 1
        // 0, and a dead one whose status is still missing gives a bare 1, which is too short to
        // end the loop.
        state = Tmux({"display-message", "-p", "#{pane_dead} #{pane_dead_status}"});
        while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) state.pop_back();
        if (state.size() > 2 && state[0] == '1') break;
        // tmux 3.3 now and then sees the pane end (its terminal closes) but misses the child's
        // SIGCHLD, and the exit status stays unknown: a second SIGCHLD makes it collect the child.
        if (state == "1" && ++dead_polls % 10 == 0) {
            // Reached on every tenth poll that sees a bare 1, so the first signal goes out after
            // about 200 ms of pauses.
            std::string server = Tmux({"display-message", "-p", "#{pid}"});
            if (!server.empty()) kill(static_cast<pid_t>(std::stol(server)), SIGCHLD);
        }
        if (waited >= timeout_ms) return false;
        TmuxPause();
    }
    // Drops the leading 1 and the space: 1 3 gives exit status 3.
    ExitStatus_ = std::stoi(state.substr(2));
    if (results != nullptr) {
        results->clear();
        std::ifstream in(Directory_ / "result.txt");
        std::string line;
        while (std::getline(in, line)) {
            // The line is split at the first equals sign, so a value may contain more of them.
            // Lines without one are skipped, and a repeated key keeps its last value.
            auto eq = line.find('=');
            if (eq != std::string::npos) (*results)[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    // The results are filled in even when the program failed; only a zero exit status counts as
    // success.
    return ExitStatus_ == 0;
}
