// Where the skin's files come from: resources of type "JUXSKIN" whose names are the file names in
// upper case wrapped in double quotes (looked up without regard to case), opened as counted items
// that either copy the bytes (with extra zero bytes after them) or point at the resource. The
// decoded pictures of one load are kept by file name so both skin variants decode each file once.
// GUI thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/base/types.h"
#include "ui/toolkit/skin/skin_image_formats.h"
#include "ui/toolkit/skin/skin_shared.h"

namespace JUXGDI {

// The bytes of one opened file.
class CSkinResItemDataBase : public SkinShared {
public:
    // Null when there are no bytes.
    virtual const uint8_t* Data() const = 0;
    virtual size_t Size() const = 0;
    // Forgets the bytes (the buffered kind frees its copy).
    virtual void ReleaseBytes() = 0;
};

// A copy of the resource followed by extra zero bytes (the skin text is opened with 2: NUL-terminated).
class CSkinResItemDataBuffered : public CSkinResItemDataBase {
public:
    CSkinResItemDataBuffered(const uint8_t* bytes, size_t size, uint32_t extraBytes);
    const uint8_t* Data() const override { return buffer_.empty() ? nullptr : buffer_.data(); }
    size_t Size() const override { return size_; }
    void ReleaseBytes() override;

private:
    std::vector<uint8_t> buffer_;
    size_t size_ = 0;
};

// The resource's own bytes, not copied.
class CSkinResItemDataUnbuffered : public CSkinResItemDataBase {
public:
    CSkinResItemDataUnbuffered(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
    const uint8_t* Data() const override { return size_ ? bytes_ : nullptr; }
    size_t Size() const override { return size_; }
    void ReleaseBytes() override {
        bytes_ = nullptr;
        size_ = 0;
    }

private:
    const uint8_t* bytes_;
    size_t size_;
};

class CSkinDataSourceBase {
public:
    virtual ~CSkinDataSourceBase() = default;
    // Opens a file of the skin: with extra bytes > 0 a buffered copy, else an unbuffered view.
    // E_FAIL when it cannot be found or loaded.
    virtual HRESULT Open(const std::u16string& fileName, uint32_t extraBytes, SkinPtr<CSkinResItemDataBase>* out) = 0;
};

// Files from a module's "JUXSKIN" resources.
class CSkinDataDllSource : public CSkinDataSourceBase {
public:
    explicit CSkinDataDllSource(HMODULE module) : module_(module) {}
    HRESULT Open(const std::u16string& fileName, uint32_t extraBytes, SkinPtr<CSkinResItemDataBase>* out) override;

private:
    HMODULE module_;
};

// Decoded pictures by file name (ASCII case ignored), for the length of one load. A file that
// failed to decode is remembered as null.
class SkinPictureCache {
public:
    // The decoded picture of `fileName`: JUXRGBA when its header says so, else PNG. E_FAIL when the
    // file cannot be opened or decoded.
    HRESULT Get(CSkinDataSourceBase* source, const std::u16string& fileName, std::shared_ptr<const SkinPicture>* out);
    size_t Decodes() const { return decodes_; }

private:
    std::map<std::u16string, std::shared_ptr<const SkinPicture>> pictures_;
    size_t decodes_ = 0;
};

// Decodes a file: JUXRGBA when its header says so, else PNG.
bool DecodeSkinPicture(const uint8_t* bytes, size_t size, SkinPicture* out);

}  // namespace JUXGDI
