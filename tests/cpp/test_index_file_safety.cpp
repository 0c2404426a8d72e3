// Loads from a stream (a named pipe): the same index or the same refusal as
// from a regular file of those bytes, never more of the stream read than a
// valid header declares, and the interrupt hook of load(): called when a
// signal interrupts the wait, its exception abandons the load, and without one
// the load goes on.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lumetra/hnsw.h"
#include "lumetra/index_file.h"

namespace {

using lumetra::HnswCPU;
using lumetra::IndexFileError;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// Every wait in these tests ends by this deadline, so a hook that is never
// called fails its test instead of hanging it.
constexpr auto kDeadline = std::chrono::seconds(20);

std::string tempDir() {
    std::string tmpl = ::testing::TempDir() + "lumetra_file_safety_XXXXXX";
    char* made = ::mkdtemp(&tmpl[0]);
    EXPECT_NE(made, nullptr);
    return tmpl;
}

Bytes validFile() {
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    std::vector<float> rows(400 * 8);
    for (float& v : rows) v = normal(rng);
    HnswCPU index(5, 20, 3);
    index.createFromArray(rows.data(), 400, 8);
    return index.serialize();
}

// What loading gives: "<n nodes>", the refusal's message or an OS error's.
std::string outcome(const std::function<HnswCPU()>& load) {
    try {
        return "<" + std::to_string(load().size()) + " nodes>";
    } catch (const IndexFileError& e) {
        return e.what();
    } catch (const std::system_error& e) {
        return std::string("system error: ") + e.what();
    }
}

/// The pipe opened for writing once a reader has it open (so never blocking
/// on one that is gone); -1 at the deadline.
int openWriter(const std::string& fifo) {
    const auto end = Clock::now() + kDeadline;
    for (;;) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENXIO || Clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

/// A named pipe and a thread that opens it for writing, writes `bytes` and
/// closes it; written() is how many bytes got in before the reader went away.
class PipeWriter {
public:
    PipeWriter(const std::string& fifo, Bytes bytes) : bytes_(std::move(bytes)) {
        thread_ = std::thread([this, fifo] {
            const int fd = openWriter(fifo);
            if (fd < 0) return;
            size_t done = 0;
            while (done < bytes_.size()) {
                const ssize_t w = ::write(fd, bytes_.data() + done, bytes_.size() - done);
                if (w < 0) break;  // EPIPE: the reader closed its end
                done += static_cast<size_t>(w);
            }
            written_ = done;
            ::close(fd);
        });
    }
    size_t written() {
        if (thread_.joinable()) thread_.join();
        return written_;
    }
    ~PipeWriter() { written(); }

private:
    Bytes bytes_;
    size_t written_ = 0;
    std::thread thread_;
};

class StreamLoad : public ::testing::Test {
protected:
    void SetUp() override {
        oldPipe_ = std::signal(SIGPIPE, SIG_IGN);  // a refused load closes its end before the writer is done
        dir_ = tempDir();
        fifo_ = dir_ + "/pipe";
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    }
    void TearDown() override { std::signal(SIGPIPE, oldPipe_); }

    std::string fromFile(const Bytes& b) {
        const std::string path = dir_ + "/file.lmt";
        std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                                       static_cast<std::streamsize>(b.size()));
        return outcome([&] { return HnswCPU::load(path); });
    }

    std::string dir_, fifo_;
    void (*oldPipe_)(int) = SIG_DFL;
};

TEST_F(StreamLoad, GivesWhatAFileOfTheSameBytesGives) {
    const Bytes good = validFile();
    Bytes flipped = good;
    flipped[good.size() / 2] ^= 0x10;
    Bytes longer = good;
    longer.push_back(0);
    const struct {
        const char* name;
        Bytes bytes;
        std::string expected;
    } cases[] = {
        {"whole", good, "<400 nodes>"},
        {"empty", {}, "not a lumetra index file"},
        {"cut in the header", Bytes(good.begin(), good.begin() + 100), "index file is truncated"},
        {"cut in the body", Bytes(good.begin(), good.end() - 100), "index file is truncated"},
        {"a byte more", longer, "index file has data after its end"},
        {"flipped body byte", flipped, "index file checksum mismatch"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fromFile(c.bytes), c.expected) << c.name;
        PipeWriter writer(fifo_, c.bytes);
        EXPECT_EQ(outcome([&] { return HnswCPU::load(fifo_); }), c.expected) << c.name;
        EXPECT_EQ(writer.written(), c.bytes.size()) << c.name;
    }
}

TEST_F(StreamLoad, ReadsNoMoreThanTheHeaderDeclares) {
    // A valid file followed by far more than any read ahead: the load reads
    // one byte past the declared end, refuses, and the writer finds the pipe
    // closed long before its last byte.
    const Bytes good = validFile();
    Bytes endless = good;
    endless.resize(good.size() + (size_t{16} << 20), 0x55);
    PipeWriter writer(fifo_, endless);
    EXPECT_EQ(outcome([&] { return HnswCPU::load(fifo_); }), "index file has data after its end");
    EXPECT_LT(writer.written(), good.size() + (size_t{1} << 20));
}

struct Stopped {};

void noteSignal(int) {}

// Sends SIGUSR1 (its handler installed without SA_RESTART, so a blocking call
// returns EINTR) to `target` every 10 ms until answered() or the deadline.
void nudgeUntil(pthread_t target, const std::function<bool()>& answered) {
    const auto end = Clock::now() + kDeadline;
    while (!answered() && Clock::now() < end) {
        ::pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST_F(StreamLoad, InterruptHookAbandonsOrContinuesTheLoad) {
    struct sigaction action {}, old {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
    const Bytes good = validFile();
    const pthread_t self = ::pthread_self();

    // A hook that throws: the load ends with its exception while open() waits
    // for a writer. Should the hook never run, the helper opens the pipe with
    // nothing in it after the deadline, and the load is refused instead.
    std::atomic<int> calls{0};
    std::thread helper([&] {
        nudgeUntil(self, [&] { return calls > 0; });
        if (calls == 0) PipeWriter unblock(fifo_, {});
    });
    std::string ended = "returned";
    try {
        HnswCPU::load(fifo_, [&] {
            ++calls;
            throw Stopped{};
        });
    } catch (const Stopped&) {
        ended = "stopped";
    } catch (const std::exception& e) {
        ended = e.what();
    }
    helper.join();
    EXPECT_EQ(ended, "stopped");
    EXPECT_EQ(calls, 1);

    // A hook that returns: the load retries, through open() and through
    // read() (half the file first, the rest once the hook ran again).
    calls = 0;
    helper = std::thread([&] {
        nudgeUntil(self, [&] { return calls > 0; });
        const int fd = openWriter(fifo_);
        if (fd < 0) return;
        const size_t half = good.size() / 2;
        EXPECT_EQ(::write(fd, good.data(), half), static_cast<ssize_t>(half));
        const int seen = calls;
        nudgeUntil(self, [&] { return calls > seen; });
        EXPECT_EQ(::write(fd, good.data() + half, good.size() - half), static_cast<ssize_t>(good.size() - half));
        ::close(fd);
    });
    const std::string loaded = outcome([&] { return HnswCPU::load(fifo_, [&] { ++calls; }); });
    helper.join();
    EXPECT_EQ(loaded, "<400 nodes>");
    EXPECT_GE(calls, 2);
    ::sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
