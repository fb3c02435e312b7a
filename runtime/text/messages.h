// The message catalogue and the UI language.
//
// Every user-visible text is looked up by number in one catalogue, loaded at start from the
// executable's resource ("RT_RCDATA", 100) into the process's one CLocMessagesWin32
// (JUXGetMessageCatalogue). A catalogue holds a default column of texts and language columns that
// override single texts; the selectors given to Parse choose which language columns apply. The
// resource's format: docs/formats/message-catalogue.md.
//
// Threads: GetText, Clear and the filling step of Parse run under the catalogue's critical
// section, so texts may be read from any thread while another reloads. A text is a shared string;
// each caller gets its own reference. Decompression and conversion run outside the lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/types.h"
#include "platform/process/resource.h"
#include "runtime/containers/array.h"
#include "runtime/system/lock.h"
#include "runtime/text/ref_string.h"

// The largest unpacked catalogue accepted; a larger stated size is refused before allocating.
inline constexpr uint32_t kJUXMaxCatalogueSize = 16u << 20;

class CLocMessages {
public:
    CLocMessages() = default;
    virtual ~CLocMessages();
    CLocMessages(const CLocMessages&) = delete;
    CLocMessages& operator=(const CLocMessages&) = delete;

    // Replaces the whole catalogue with the resource bytes `data` (the container of
    // docs/formats/message-catalogue.md). `a`, `b`, `c` select the language columns (null or empty
    // = unused): the candidates c.b.a, c.b, c.a, c, b.a, b, a, in that priority, each taking the
    // first column whose name equals it without regard to case; a message's text is that of the
    // first taken column that translates it, else the default. Returns false, leaving the
    // catalogue empty, when the data is missing, shorter than 4 bytes, holds no language, or is
    // damaged in any way (a stated size above kJUXMaxCatalogueSize or different from what it
    // decompresses to, counts larger than the bytes can hold, a text without its end).
    virtual bool Parse(const void* data, size_t size, const WCHAR* a, const WCHAR* b, const WCHAR* c);

    // The text of `number`; the shared empty text when the number is at or beyond the count.
    virtual TJUXStringW GetText(uint32_t number);

    // Drops every text.
    virtual void Clear();

private:
    TJUXArray<TJUXStringW> m_texts;  // index = message number
    CJUXCriticalSection m_lock;
};

class CLocMessagesWin32 : public CLocMessages {
public:
    // Finds resource `number` of type "RT_RCDATA" in `module` and parses it with the selectors.
    // False (catalogue empty) when the resource is missing or Parse refuses it.
    virtual bool LoadResource(HMODULE module, uint32_t number, const WCHAR* a, const WCHAR* b, const WCHAR* c);
};

// The process's one catalogue: built on first use (so static initialisers may already ask for
// texts), destroyed at exit.
CLocMessagesWin32& JUXGetMessageCatalogue();

// The text of message `number` from the process's catalogue; the empty text when it is not loaded
// or has no such message. The program-wide way to get a user-visible text.
TJUXStringW JUXLoadMessage(uint32_t number);

// The UI language code from the user's locale abbreviation (GetLocaleInfoW): "en-gb" for ENG,
// "pt-br" for PTB, otherwise the abbreviation's first two letters in lower case ("en", "hu",
// "de"); "en" when the locale gives no abbreviation.
TJUXStringW JUXGetUserLanguage();
