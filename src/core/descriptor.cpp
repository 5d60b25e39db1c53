/*
 * Closes an owned descriptor once; -1 marks an object that owns none.
 */
#include "core/descriptor.h"

#include <cerrno>

#include <unistd.h>

namespace pelk_desktop {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Descriptor::~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int Descriptor::close() {
    if (fd_ < 0) return 0;
    // fd_ is emptied before the close, so the destructor does not repeat it even after a failure.
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

}  // namespace pelk_desktop
