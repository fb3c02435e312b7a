// The form and dialog framework (jux_dialog.h).
#include "ui/toolkit/dialogs/jux_dialog.h"

namespace JUX {

CJuxDialogBase::CJuxDialogBase() : m_resultObject(this) {}
CJuxDialogBase::~CJuxDialogBase() = default;

}  // namespace JUX
