// Helpers of the tests that feed the libraries hostile input: buffers whose last byte abuts
// an unmapped page, and a guard that keeps a call which might hang from hanging the suite.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace hostile {

// `size` bytes that end exactly where an inaccessible page begins: a read or write one byte
// past the end faults. The bytes start zeroed. Only the pages touched take memory, so a frame
// spread over more address space than the machine has memory can be laid out.
class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size) : size_(size) {
        const size_t page = (size_t)sysconf(_SC_PAGESIZE);
        const size_t body = (size + page - 1) / page * page;
        mapped_ = body + page;
        void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            base_ = nullptr;
            return;
        }
        base_ = static_cast<uint8_t*>(p);
        if (mprotect(base_ + body, page, PROT_NONE) != 0) {
            munmap(base_, mapped_);
            base_ = nullptr;
            return;
        }
        data_ = base_ + body - size;
    }
    ~GuardedBuffer() {
        if (base_ != nullptr) munmap(base_, mapped_);
    }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    bool ok() const { return base_ != nullptr; }

private:
    size_t size_ = 0;
    size_t mapped_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

// Bytes of a plane of `rows` rows of `width` bytes, `stride` apart, whose last row ends at
// its last pixel.
inline size_t PlaneBytes(int rows, int width, int stride) {
    return rows <= 0 ? 0 : (size_t)(rows - 1) * (size_t)stride + (size_t)width;
}

// Runs `call` on a thread of its own and waits for it for a generous while (minutes: it is
// a guard against a hang, not a measure of speed). True, with the result in *result, when
// the call returned. Otherwise `unblock` runs (it may make a blocked call return, e.g. by
// opening the write end of a FIFO); if the call still does not return, its thread is left
// behind so that the suite goes on, and false is returned either way.
inline bool ReturnsWithoutHanging(std::function<int()> call, int* result,
                                  std::function<void()> unblock = nullptr) {
    auto task = std::make_shared<std::packaged_task<int()>>(std::move(call));
    std::future<int> done = task->get_future();
    std::thread t([task] { (*task)(); });
    if (done.wait_for(std::chrono::minutes(2)) == std::future_status::ready) {
        t.join();
        *result = done.get();
        return true;
    }
    if (unblock) unblock();
    if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
        t.join();
    } else {
        t.detach();
    }
    return false;
}

// Opens the write end of a FIFO without blocking and closes it again: a reader blocked in
// its open or read wakes up and sees end of file.
inline void WakeFifoReader(const char* path) {
    const int fd = open(path, O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
}

// Lets a writer blocked on a FIFO go on. The read end is opened without blocking: a writer
// waiting in its open returns, and its writes fail once the read end is closed again (SIGPIPE
// is ignored from then on, so that they fail with EPIPE instead of ending the process). A
// writer that opened the FIFO for update needs no reader to open it but stalls once the pipe
// is full: the pipe is drained until that writer closes it (or for 30 seconds at most).
inline void ReleaseFifoWriter(const char* path) {
    signal(SIGPIPE, SIG_IGN);
    const int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return;
    int pending = 0;
    if (ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
        char buf[16384];
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n == 0) break;  // no writer left
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
            if (n < 0) {
                pollfd p = {fd, POLLIN, 0};
                (void)poll(&p, 1, 100);
            }
        }
    }
    close(fd);
}

}  // namespace hostile
