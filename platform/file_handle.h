// The object behind a file handle; shared by the files area's sources.
#pragma once

#include "platform/handle.h"

namespace vesku::platform::files {

class FileObject : public KernelObject {
public:
    explicit FileObject(int fd) : fd_(fd) {}
    ~FileObject() override;
    FileObject(const FileObject&) = delete;
    FileObject& operator=(const FileObject&) = delete;

    int fd() const { return fd_; }

private:
    // Closed when the last reference goes, so a call still running on another thread never sees
    // its descriptor number reused by a new open.
    int fd_;
};

}  // namespace vesku::platform::files
