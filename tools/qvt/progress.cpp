// Progress display for long adds and extractions. The library works in one
// synchronous call, so a watcher thread samples how far that call has come
// (a file position or a growing output) and redraws one line on stderr. It
// never calls the library. Silent when stderr is not a terminal.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "tools/qvt/cli.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace qvt {

struct Progress::State {
    std::string verb;
    uint64_t total = 0;
    Probe probe = nullptr;
    void* context = nullptr;
    uint64_t entryTotal = 0;
    Probe entryProbe = nullptr;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    size_t drawn = 0;  // the widest line drawn, for the wipe
    std::thread worker;
};

bool Progress::Enabled() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(fileno(stderr)) != 0;
#endif
}

namespace {

std::string FormatDuration(double seconds) {
    if (seconds < 0 || seconds > 99 * 3600) return "--:--";
    unsigned long s = static_cast<unsigned long>(seconds + 0.5);
    char buffer[32];
    if (s >= 3600)
        std::snprintf(buffer, sizeof buffer, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buffer, sizeof buffer, "%lu:%02lu", s / 60, s % 60);
    return buffer;
}

// Columns of the terminal on standard error; 80 when it does not say.
size_t TerminalColumns() {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info) &&
        info.srWindow.Right > info.srWindow.Left)
        return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
#else
    winsize size{};
    if (ioctl(fileno(stderr), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
    return 80;
}

// The line in at most width - 1 columns: one that fills the last column
// wraps, and every redraw would then start a new line. What gives way first
// is the rate, then the entry counts; the byte counts and the time left stay.
std::string FitLine(const std::string& verb, const std::string& counts, const std::string& bytes,
                    const std::string& rate, const std::string& left, size_t width) {
    const size_t room = width > 1 ? width - 1 : 1;
    const std::string tail = "  " + left + " left";
    for (const std::string& line : {verb + " " + counts + bytes + "  " + rate + tail,
                                    verb + " " + counts + bytes + tail, verb + " " + bytes + tail})
        if (line.size() <= room) return line;
    return (verb + " " + bytes + tail).substr(0, room);
}

}  // namespace

std::string Progress::WipeText() {
    const size_t columns = TerminalColumns();
    return "\r" + std::string(columns > 1 ? columns - 1 : 1, ' ') + "\r";
}

void Progress::ClearLine() {
    std::fputs(WipeText().c_str(), stderr);
}

Progress::Progress(const char* verb, uint64_t total, Probe probe, void* context, uint64_t entryTotal,
                   Probe entryProbe)
    : state_(nullptr) {
    // Short jobs finish before the first redraw; a small job is not worth a line.
    const bool manyEntries = entryProbe != nullptr && entryTotal >= 64;
    if (!Enabled() || probe == nullptr || (total < (1u << 20) && !manyEntries)) return;
    state_ = new State;
    state_->verb = verb;
    state_->total = total;
    state_->probe = probe;
    state_->context = context;
    state_->entryTotal = entryTotal;
    state_->entryProbe = entryProbe;
    State* s = state_;
    s->worker = std::thread([s] {
        const auto begin = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(s->mutex);
        for (;;) {
            if (s->wake.wait_for(lock, std::chrono::milliseconds(250), [s] { return s->stop; })) break;
            uint64_t done = s->probe(s->context);
            if (done > s->total) done = s->total;
            uint64_t entries = s->entryProbe != nullptr ? s->entryProbe(s->context) : 0;
            if (entries > s->entryTotal) entries = s->entryTotal;
            double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            double rate = elapsed > 0 ? done / elapsed : 0;
            // Time left from the bytes, or from the entries when they are many small ones.
            double left = -1;
            if (s->total >= (1u << 20) && rate > 0)
                left = (s->total - done) / rate;
            else if (entries > 0)
                left = elapsed * static_cast<double>(s->entryTotal - entries) / static_cast<double>(entries);
            std::string counts;
            if (s->entryProbe != nullptr)
                counts = std::to_string(entries) + "/" + std::to_string(s->entryTotal) + " entries  ";
            const std::string line = FitLine(
                s->verb, counts, FormatBytes(done) + " / " + FormatBytes(s->total),
                FormatBytes(static_cast<uint64_t>(rate)) + "/s", FormatDuration(left), TerminalColumns());
            // Blanks over what a longer line before left standing.
            const size_t pad = s->drawn > line.size() ? s->drawn - line.size() : 0;
            std::fprintf(stderr, "\r%s%*s", line.c_str(), static_cast<int>(pad), "");
            std::fflush(stderr);
            if (line.size() > s->drawn) s->drawn = line.size();
        }
        if (s->drawn > 0) {
            std::fprintf(stderr, "\r%*s\r", static_cast<int>(s->drawn), "");
            std::fflush(stderr);
        }
    });
}

Progress::~Progress() {
    if (state_ == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stop = true;
    }
    state_->wake.notify_all();
    state_->worker.join();
    delete state_;
}

uint64_t ArchiveProbe(void* context) {
    int64_t position = ReadPositionOfOpenFile(static_cast<ArchiveWatch*>(context)->path);
    return position > 0 ? static_cast<uint64_t>(position) : 0;
}

uint64_t ArchiveSize(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return 0;
    uint64_t size = 0;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        long end = std::ftell(f);
        if (end > 0) size = static_cast<uint64_t>(end);
    }
    std::fclose(f);
    return size;
}

int64_t ReadPositionOfOpenFile(const std::string& path) {
#if defined(__linux__)
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return -1;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    int64_t position = -1;
    while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.') continue;
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[PATH_MAX];
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (std::string(target) != resolved) continue;
        std::string info = std::string("/proc/self/fdinfo/") + entry->d_name;
        if (FILE* f = std::fopen(info.c_str(), "r")) {
            char line[128];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                if (std::string(line).compare(0, 4, "pos:") == 0) {
                    position = std::strtoll(line + 4, nullptr, 10);
                    break;
                }
            }
            std::fclose(f);
        }
        if (position >= 0) break;
    }
    closedir(fds);
    return position;
#else
    (void)path;
    return -1;
#endif
}

}  // namespace qvt
