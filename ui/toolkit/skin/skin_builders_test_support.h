// A fixture resource module of "JUXSKIN" files (the skin text and PNGs written by the test) and a
// skin parsed from a text, ready for its builders or its binding.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/process/resource.h"
#include "ui/toolkit/skin/skin_data.h"
#include "ui/toolkit/skin/skin_test_support.h"

namespace JUXGDI::test {

class SkinFiles {
public:
    SkinFiles() : module_(vesku::platform::NewResourceModule()) {}
    ~SkinFiles() { vesku::platform::UnregisterResources(module_); }
    SkinFiles(const SkinFiles&) = delete;
    SkinFiles& operator=(const SkinFiles&) = delete;

    // Adds a file under its name (stored as the resource "\"NAME\"" in upper case).
    void Add(const std::string& name, std::vector<uint8_t> bytes) {
        std::u16string resource = u"\"";
        for (char c : name) resource += static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        resource += u"\"";
        names_.push_back(std::make_unique<std::u16string>(resource));
        data_.push_back(std::make_unique<std::vector<uint8_t>>(std::move(bytes)));
        Register();
    }
    // A PNG of `cells` cells of cellWidth x height, cell i filled with colours[i % size].
    void AddCells(const std::string& name, int32_t cells, int32_t cellWidth, int32_t height,
                  const std::vector<uint32_t>& colours) {
        std::vector<uint32_t> pixels(static_cast<size_t>(cells) * cellWidth * height);
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < cells * cellWidth; ++x)
                pixels[static_cast<size_t>(y) * cells * cellWidth + x] = colours[(x / cellWidth) % colours.size()];
        Add(name, WritePngOfPixels(pixels.data(), cells * cellWidth, height));
    }
    void AddText(const std::string& name, const std::string& text) { Add(name, {text.begin(), text.end()}); }
    HMODULE Module() const { return module_; }

private:
    void Register() {
        vesku::platform::UnregisterResources(module_);
        entries_.clear();
        for (size_t i = 0; i < data_.size(); ++i)
            entries_.push_back(
                {u"JUXSKIN", 0, names_[i]->c_str(), 0, data_[i]->data(), static_cast<DWORD>(data_[i]->size())});
        vesku::platform::RegisterResources(module_, entries_);
    }
    HMODULE module_;
    std::vector<std::unique_ptr<std::u16string>> names_;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> data_;
    std::vector<vesku::platform::ResourceEntry> entries_;
};

// A skin parsed, resolved and indexed from `text`; null when any step fails.
inline SkinPtr<CSkinData> ParsedSkin(const std::string& text, CSkinDataSourceBase* source, int variant = 0) {
    auto skin = MakeSkinShared<CSkinData>();
    skin->SetVariant(variant);
    skin->dataSource = source;
    if (skin->ParseText(text.data(), text.size()) != S_OK || skin->ResolveDefinitions() != S_OK ||
        skin->IndexSkinItems() != S_OK)
        return {};
    return skin;
}

// `items` inside <skin><group name="G">.
inline std::string SkinText(const std::string& items) {
    return "<skin version=\"1.0\"><group name=\"G\">" + items + "</group></skin>";
}

}  // namespace JUXGDI::test
