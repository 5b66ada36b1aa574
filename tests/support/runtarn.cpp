/*
 * Starts tarn as a child process with its own environment, working directory and output files, and
 * collects its exit code and text. RunTarn prepares the directory, spawns the child in its work
 * folder, waits for it and reads the output files back. KillAfter may end the child but leaves the
 * reaping to RunTarn's waitpid. The working directory of the whole test process changes during a
 * run, so runs must not overlap in threads.
 */
#include "support/runtarn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/testhost.h"

extern char** environ;

namespace {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Waits until the child ends or the limit passes, then kills it; true when it was killed. Where
// the system cannot watch the process, nothing is killed and the caller waits as before.
bool KillAfter(pid_t pid, unsigned timeout_seconds) {
    // A pidfd becomes readable when its process ends, so one poll can wait for the exit and the
    // time limit without reaping the child.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    pollfd ended{pidfd, POLLIN, 0};
    int ready;
    do {
        ready = poll(&ended, 1, static_cast<int>(timeout_seconds * 1000));
    } while (ready < 0 && errno == EINTR);
    close(pidfd);
    // Zero means the limit passed with the child still running. A positive count means it ended,
    // and a negative one that poll failed; neither kills anything.
    if (ready != 0) return false;
    // The child has not been reaped yet, so its pid cannot belong to another process.
    kill(pid, SIGKILL);
    return true;
}

}  // namespace

// TARN_TEST_BINARY names another build of tarn to run (the test command runs the utility's tests on
// the optimised build too); the test build's own binary otherwise.
const char* TarnBinaryPath() {
    const char* other = std::getenv("TARN_TEST_BINARY");
    // An empty TARN_TEST_BINARY counts as unset.
    return other && *other ? other : TARN_BINARY;
}

// The system counts a child here once it has been waited for, so the difference between calls
// before and after RunTarn gives that run's time. User time 1.5 s and system time 0.25 s give
// 1.75.
double ChildProcessorSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TarnRun RunTarn(const std::vector<std::string>& arguments, const std::string& machine_text,
                const std::map<std::string, std::string>& environment, const std::string& directory,
                unsigned timeout_seconds, const std::string& program) {
    namespace fs = std::filesystem;
    fs::path dir = directory.empty() ? MakeTempDirectory() : fs::path(directory);
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "work");
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string key = entry.substr(0, eq);
        // Inherited settings for tarn and the driver are dropped, so a developer's shell cannot
        // change a test's result.
        if (key.rfind("TARN_", 0) == 0 || key.rfind("PYX_", 0) == 0) continue;
        env[key] = entry.substr(eq + 1);
    }
    env["TARN_EMU_ROOT"] = (dir / "root").string();
    if (!machine_text.empty()) {
        std::ofstream(dir / "machine.txt") << machine_text;
        env["TARN_EMU_MACHINE"] = (dir / "machine.txt").string();
    }
    // Applied last, so a caller's entry replaces an inherited one and even TARN_EMU_ROOT.
    for (const auto& [key, value] : environment) env[key] = value;

    std::vector<std::string> env_strings;
    for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
    std::vector<char*> envp;
    // These pointers lead into env_strings, which must stay unchanged until the spawn; args and
    // argv are tied in the same way.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {program.empty() ? std::string(TarnBinaryPath()) : program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    fs::path out_path = dir / "stdout.txt", err_path = dir / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Files, unlike pipes, cannot fill up and block the child while the parent waits for it to
    // end.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string previous = fs::current_path().string();
    // The child inherits this directory, so a relative program path is looked up from work.
    fs::current_path(dir / "work");
    pid_t pid = 0;
    TarnRun run;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        if (timeout_seconds > 0) run.TimedOut = KillAfter(pid, timeout_seconds);
        int status = 0;
        waitpid(pid, &status, 0);
        // A signal's number is added to 128, as shells do: SIGKILL (9) from KillAfter gives 137.
        // If the spawn fails, ExitCode stays -1.
        run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    fs::current_path(previous);
    posix_spawn_file_actions_destroy(&actions);
    run.Output = ReadFile(out_path);
    run.Errors = ReadFile(err_path);
    // A directory given by the caller is kept, so its files can be examined or used by a further
    // run. The error code keeps a failed removal from throwing.
    if (directory.empty()) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return run;
}
