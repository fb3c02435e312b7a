/*
 * Finds skin files in a module's resources, hands their bytes out as counted items and decodes the
 * pictures among them. For images, SkinPictureCache::Get drives the path: the first request opens
 * the file unbuffered through the source, passes the bytes to DecodeSkinPicture and stores the
 * result, which later requests for the same name share.
 */
#include "ui/toolkit/skin/skin_data_source.h"

#include <cstring>

#include "platform/process/resource.h"

namespace JUXGDI {

CSkinResItemDataBuffered::CSkinResItemDataBuffered(const uint8_t* bytes, size_t size, uint32_t extraBytes)
    : buffer_(size + extraBytes, 0), size_(size) {
    if (size) std::memcpy(buffer_.data(), bytes, size);
}

void CSkinResItemDataBuffered::ReleaseBytes() {
    // Swapping with an empty vector frees the memory; clear() would keep the capacity.
    std::vector<uint8_t>().swap(buffer_);
    size_ = 0;
}

HRESULT CSkinDataDllSource::Open(const std::u16string& fileName, uint32_t extraBytes,
                                 SkinPtr<CSkinResItemDataBase>* out) {
    std::u16string name = u"\"" + fileName + u"\"";
    HRSRC resource =
        FindResourceW(module_, reinterpret_cast<LPCWSTR>(name.c_str()), reinterpret_cast<LPCWSTR>(u"JUXSKIN"));
    if (!resource) return E_FAIL;
    HGLOBAL loaded = LoadResource(module_, resource);
    // The bytes belong to the module, so an unbuffered item is usable only while the module stays
    // loaded.
    const auto* bytes = static_cast<const uint8_t*>(LockResource(loaded));
    if (!bytes) return E_FAIL;
    const size_t size = SizeofResource(module_, resource);
    if (extraBytes > 0)
        *out = SkinPtr<CSkinResItemDataBase>(new CSkinResItemDataBuffered(bytes, size, extraBytes));
    else
        *out = SkinPtr<CSkinResItemDataBase>(new CSkinResItemDataUnbuffered(bytes, size));
    return S_OK;
}

bool DecodeSkinPicture(const uint8_t* bytes, size_t size, SkinPicture* out) {
    if (ReadJuxRgbaHeader(out, bytes, size)) return true;
    JUX::CPngImageRGBA png;
    return png.Decode(bytes, size) && png.ToPicture(out);
}

HRESULT SkinPictureCache::Get(CSkinDataSourceBase* source, const std::u16string& fileName,
                              std::shared_ptr<const SkinPicture>* out) {
    std::u16string key = fileName;
    for (char16_t& c : key)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    auto it = pictures_.find(key);
    if (it == pictures_.end()) {
        std::shared_ptr<SkinPicture> picture;
        SkinPtr<CSkinResItemDataBase> item;
        if (source && source->Open(fileName, 0, &item) == S_OK) {
            picture = std::make_shared<SkinPicture>();
            // Counts attempts: a file that fails to decode is included, one that fails to open is
            // not.
            ++decodes_;
            if (!DecodeSkinPicture(item->Data(), item->Size(), picture.get())) picture.reset();
        }
        // A failed open is stored as null too, so a repeated request returns E_FAIL without asking
        // the source again.
        it = pictures_.emplace(key, std::move(picture)).first;
    }
    *out = it->second;
    return it->second ? S_OK : E_FAIL;
}

}  // namespace JUXGDI
