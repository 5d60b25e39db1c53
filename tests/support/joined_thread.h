#pragma once

// A thread joined when it goes out of scope, so a test that fails half-way never leaves one
// running. The standard's std::jthread does this, but Apple's libc++ lacks it before 18.

#include <thread>
#include <utility>

namespace test_threads {

class JoinedThread {
public:
    template <typename Body>
    explicit JoinedThread(Body&& body) : thread_(std::forward<Body>(body)) {}
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;
    ~JoinedThread() { join(); }

    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

}  // namespace test_threads
