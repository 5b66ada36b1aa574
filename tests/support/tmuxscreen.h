// Runs the console library's screen driver (tests/screens/wemscreen.cpp) in a real terminal: a
// private tmux server per screen, keys sent one at a time, the screen read back as text and as
// coloured cells, the driver's result file read at the end.
//
// Every wait is on the driver's acknowledgement: each time the screen waits for a key with every
// key read so far handled, the driver sets the pane title to the number of keys it has read. The
// terminal applies the title after everything drawn before it, so once the title counts every key
// sent, the screen is complete. A key is sent only then, so that no two keys ever arrive in one
// terminal read, and every capture waits for it too.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// The path of the built screen driver.
const char* WemScreenBinaryPath();

// One character cell as the terminal shows it. Colours are in the PC text-mode order the library
// uses (0-15; bold with 30-37 gives 8-15); -1 is the terminal's default colour.
struct TmuxCell {
    char Character = ' ';
    int Foreground = -1;
    int Background = -1;
    bool LineDrawing = false;  // drawn from the DEC line-drawing set (l, q, k, x, m, j)
    bool operator==(const TmuxCell&) const = default;
};

// Turns the text of "capture-pane -p -e" into rows of 80 cells (SGR colours, SO/SI line drawing).
std::vector<std::vector<TmuxCell>> ParseTmuxCapture(const std::string& capture, int columns = 80);

struct TmuxScreenOptions {
    int Rows = 25;                   // 25 or 50
    std::string Term = "xterm";      // TERM in the driver's environment
    bool LineMode = false;           // --line
    std::string Play;                // --play SCRIPT (relative to the working directory)
    bool KopDriver = false;          // --kop-driver
    std::string MachineText;         // empty: the built-in machine
    std::string Directory;           // working directory; empty: a fresh temporary one, removed at the end
};

class TmuxScreen {
public:
    // Starts the driver with the scenario and its arguments; Started() says whether it did.
    TmuxScreen(const std::string& scenario, const std::vector<std::string>& arguments = {},
               TmuxScreenOptions options = {});
    ~TmuxScreen();
    TmuxScreen(const TmuxScreen&) = delete;
    TmuxScreen& operator=(const TmuxScreen&) = delete;

    bool Started() const { return Started_; }
    const std::filesystem::path& Directory() const { return Directory_; }

    // The screen as "capture-pane -p" gives it, trailing blanks of each line trimmed; taken once the
    // driver has handled every key sent.
    std::vector<std::string> Lines();
    // The screen as cells, taken the same way.
    std::vector<std::vector<TmuxCell>> Cells();
    // Once the driver has handled every key sent: whether a line contains the text.
    bool Shows(const std::string& text);
    // Once the driver has handled every key sent, polls the screen every ~20 ms until a line contains
    // the text (it may come from a signal, which no acknowledgement covers); false after the bound.
    bool WaitForText(const std::string& text, int timeout_ms = 10000);
    // Sends one key (a tmux key name such as PPage, IC, DC, BSpace; a single character is sent as
    // its byte) and waits until the driver has handled it and redrawn; then, when shown is given,
    // whether a line contains it.
    bool SendKey(const std::string& key, const std::string& shown = "");
    // Sends the last key, after which the driver ends (see Finish): nothing acknowledges it.
    bool SendLastKey(const std::string& key);
    // Sends a key the terminal turns into a signal (C-c): the driver never reads it, so nothing
    // acknowledges it; wait for what the signal shows.
    bool SendSignalKey(const std::string& key);
    // Waits until the driver has handled every key sent and waits for the next, or has ended; false
    // after the bound (minutes: only a driver that stopped reading reaches it).
    bool WaitHandled();
    // Waits for the driver to end, checks its exit status is 0 and reads its result file.
    bool Finish(std::map<std::string, std::string>* results, int timeout_ms = 20000);
    // The pane's exit status after Finish (-1 when unknown).
    int ExitStatus() const { return ExitStatus_; }

private:
    std::string Tmux(const std::vector<std::string>& arguments, int* exit_code = nullptr);
    std::string Capture(bool escapes);
    bool Send(const std::string& key);

    std::string Server_;
    std::filesystem::path Directory_;
    bool OwnDirectory_ = false;
    bool Started_ = false;
    int ExitStatus_ = -1;
    int KeysSent_ = 0;     // keys the driver reads (signal keys are not counted)
    bool Stuck_ = false;   // a wait for the driver reached its bound
};
