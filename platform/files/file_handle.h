// The object behind a file handle; shared by the files area's sources.
#pragma once

#include "platform/base/handle.h"

namespace vesku::platform::files {

class FileObject : public KernelObject {
public:
    // pipe: the descriptor is one end of a pipe (CreatePipe), whose writes must not raise SIGPIPE.
    explicit FileObject(int fd, bool pipe = false) : fd_(fd), pipe_(pipe) {}
    ~FileObject() override;
    // Closes the descriptor now; false with the last error mapped from close's errno. The descriptor is
    // gone either way (Linux frees it also when close reports EINTR or EIO), so it is never closed twice.
    bool CloseLastReference() override;
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;

    int fd() const { return fd_; }
    bool pipe() const { return pipe_; }

private:
    // Closed when the last reference goes, so a call still running on another thread never sees
    // its descriptor number reused by a new open.
    int fd_;
    bool pipe_;
};

}  // namespace vesku::platform::files
