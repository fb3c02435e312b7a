// The dialog packer: turns a short text description of a dialog (resources/dialogs/) into the
// extended dialog template (DLGTEMPLATEEX) of an RT_DIALOG resource. Both formats:
// docs/formats/dialog-template.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesku::tools {

// Where and why a description was refused. Line 0 means the description as a whole.
struct DialogPackError {
    int line = 0;
    std::string message;
};

// The template's bytes; false with the first fault (and its line) in `error`.
bool PackDialog(std::string_view text, std::vector<uint8_t>& bytes, DialogPackError& error);

}  // namespace vesku::tools
