#pragma once

#include <utility>

namespace pelk_desktop {

// A file or socket descriptor that closes itself on every path out of its scope.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    ~Descriptor();
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Closes now and reports close's own failure (0 or the errno), which can carry a
    // deferred write error.
    int close();

private:
    int fd_ = -1;
};

}  // namespace pelk_desktop
