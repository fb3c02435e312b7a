// The real catalogue compiled into the test binary, the UI language and concurrent reads.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/text/messages.h"
#include "tests/support/environment_guard.h"

namespace {

constexpr uint32_t kCatalogueResource = 100;
// Messages are numbered 0 to 292, so 293 is the first number past the end. A text appended to the
// catalogue makes the check at this number fail until the constant is raised.
constexpr uint32_t kMessageCount = 293;

// The temporary string lives until the return value has been built, so the pointer from CStr() is
// still valid while its characters are copied.
std::u16string Text(CLocMessages& messages, uint32_t number) { return messages.GetText(number).CStr(); }

TEST(RealCatalogue, HoldsEveryTextAndTheProductNameInBothColumns) {
    // An empty selector yields no candidate names, so the last round reads the default column
    // alone.
    for (const WCHAR* language : {u"hu", u"en", u""}) {
        CLocMessagesWin32 messages;
        ASSERT_TRUE(messages.LoadResource(GetModuleHandleW(nullptr), kCatalogueResource, language, u"", u""));
        for (uint32_t n = 0; n < kMessageCount; ++n) {
            // A gap in a language column is filled from the default, so an empty result means that
            // the default lacks the text too.
            EXPECT_FALSE(messages.GetText(n).IsEmpty()) << "message " << n;
        }
        EXPECT_TRUE(messages.GetText(kMessageCount).IsEmpty());
        EXPECT_EQ(u"Vesku", Text(messages, 114));
    }
}

// The texts use two placeholder styles, {0} and printf's %s. Loading must leave both untouched,
// along with line breaks and characters outside ASCII such as U+2122.
TEST(RealCatalogue, ExactTexts) {
    struct Case {
        uint32_t number;
        std::u16string text;
    };
    const Case cases[] = {
        {2, u"We made a vesku for you called \u201CMy Vesku\u201D.\r\nOpen it now and start filling it with files."},
        {19, u"\"{0}\" is not syncing with this computer."},
        {31, u"Successfully deleted registry key %s\\%s"},
        {96,
         u"To store its content on this computer click SYNC.\r\nOtherwise, use the cloud switch to add to the "
         u"cloud."},
        {249, u"%.1f MB"},
        {266, u"Unlimited Tarnlink\u2122"},
        {16, u"The instructions have been sent to:\n{0}"},
        {292,
         u"With the cloud on, you'll be able to share veskus with colleagues, create public links and get "
         u"mobile access. We even keep unlimited versions of files for you."},
    };
    CLocMessagesWin32 messages;
    ASSERT_TRUE(messages.LoadResource(nullptr, kCatalogueResource, u"hu", u"", u""));
    for (const auto& c : cases) EXPECT_EQ(c.text, Text(messages, c.number)) << "message " << c.number;
}

TEST(RealCatalogue, ServiceAddressIsTheSameEverywhere) {
    CLocMessagesWin32 messages;
    ASSERT_TRUE(messages.LoadResource(nullptr, kCatalogueResource, u"", u"", u""));
    // The address is read from message 13 rather than spelled out, so the other texts are held to
    // whatever the catalogue says.
    const std::u16string address = Text(messages, 13);
    EXPECT_TRUE(address.starts_with(u"https://") && address.ends_with(u".example")) << "a reserved name";
    EXPECT_EQ(u"request invite at " + address, Text(messages, 127));
    EXPECT_EQ(u"Go to " + address, Text(messages, 182));
    EXPECT_EQ(u"Please request an invitation at " + address + u".", Text(messages, 203));
    // These texts carry the address somewhere inside them. An empty address would be found at
    // position 0 of any text, which the prefix check above rules out.
    for (uint32_t n : {228u, 239u, 287u}) EXPECT_NE(std::u16string::npos, Text(messages, n).find(address)) << n;
}

TEST(RealCatalogue, MissingResourceLeavesTheCatalogueEmpty) {
    CLocMessagesWin32 messages;
    ASSERT_TRUE(messages.LoadResource(nullptr, kCatalogueResource, u"hu", u"", u""));
    // LoadResource clears the catalogue before it reports a missing resource, so the texts of the
    // successful load above must be gone.
    EXPECT_FALSE(messages.LoadResource(nullptr, kCatalogueResource + 1, u"hu", u"", u""));
    EXPECT_TRUE(messages.GetText(114).IsEmpty());
}

TEST(GlobalCatalogue, LoadMessageReadsTheOneCatalogue) {
    CLocMessagesWin32& global = JUXGetMessageCatalogue();
    EXPECT_EQ(&global, &JUXGetMessageCatalogue());
    // The catalogue outlives this test, so it is emptied first, whatever ran before in the same
    // process, and again at the end.
    global.Clear();
    EXPECT_TRUE(JUXLoadMessage(114).IsEmpty()) << "nothing before the load";
    ASSERT_TRUE(global.LoadResource(GetModuleHandleW(nullptr), kCatalogueResource, u"hu", u"", u""));
    EXPECT_EQ(u"Vesku", std::u16string(JUXLoadMessage(114).CStr()));
    EXPECT_TRUE(JUXLoadMessage(293).IsEmpty());
    global.Clear();
}

TEST(UserLanguage, FollowsTheLocaleAbbreviation) {
    using Values = vesku::test::EnvironmentGuard::Values;
    struct Case {
        Values environment;
        std::u16string expected;
    };
    const std::optional<std::string> unset;
    // Each row states all three variables, so the shell that runs the tests cannot decide a
    // result. LC_ALL wins over LC_MESSAGES, which wins over LANG: hu_HU, pt_BR and en_GB in that
    // order give "hu". A "C" in LC_ALL still hides LANG=hu_HU and gives "en".
    const Case cases[] = {
        {{{"LC_ALL", unset}, {"LC_MESSAGES", unset}, {"LANG", "en_GB.UTF-8"}}, u"en-gb"},
        {{{"LC_ALL", unset}, {"LC_MESSAGES", unset}, {"LANG", "pt_BR"}}, u"pt-br"},
        {{{"LC_ALL", unset}, {"LC_MESSAGES", unset}, {"LANG", "hu_HU.UTF-8"}}, u"hu"},
        {{{"LC_ALL", unset}, {"LC_MESSAGES", unset}, {"LANG", "de_DE@euro"}}, u"de"},
        {{{"LC_ALL", unset}, {"LC_MESSAGES", unset}, {"LANG", "en_US"}}, u"en"},
        {{{"LC_ALL", "hu_HU"}, {"LC_MESSAGES", "pt_BR"}, {"LANG", "en_GB"}}, u"hu"},
        {{{"LC_ALL", unset}, {"LC_MESSAGES", "pt_BR"}, {"LANG", "en_GB"}}, u"pt-br"},
        {{{"LC_ALL", unset}, {"LC_MESSAGES", unset}, {"LANG", "C"}}, u"en"},
        {{{"LC_ALL", unset}, {"LC_MESSAGES", unset}, {"LANG", "POSIX"}}, u"en"},
        {{{"LC_ALL", unset}, {"LC_MESSAGES", unset}, {"LANG", unset}}, u"en"},
        {{{"LC_ALL", "C"}, {"LC_MESSAGES", unset}, {"LANG", "hu_HU"}}, u"en"},
    };
    for (const auto& c : cases) {
        // The guard lives for one round, so the language is read while that row's environment is
        // in place.
        vesku::test::EnvironmentGuard guard(c.environment);
        EXPECT_EQ(c.expected, std::u16string(JUXGetUserLanguage().CStr()));
    }
}

// Readers see either the whole catalogue or, while a reload has cleared it, empty texts; never a
// torn or freed text. The TSan pass checks the locking.
TEST(CatalogueConcurrent, GetTextFromEightThreadsWhileReloading) {
    CLocMessagesWin32 messages;
    ASSERT_TRUE(messages.LoadResource(nullptr, kCatalogueResource, u"hu", u"", u""));
    const std::u16string expected114 = u"Vesku";
    const std::u16string expected249 = u"%.1f MB";
    std::atomic<bool> done{false};
    // Readers only count mismatches; the main thread judges the totals once they have been joined.
    std::atomic<int> bad{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            // The second condition gives a reader at least 100 reads even if it is first scheduled
            // after the last reload. Eight readers therefore make at least 800, the figure checked
            // below.
            for (uint32_t i = 0; !done.load() || i < 100; ++i) {
                // Adding the thread number makes neighbouring threads start on different messages:
                // thread 0 begins with 249, thread 1 with 114.
                uint32_t number = (i + t) % 2 ? 114 : 249;
                TJUXStringW text = messages.GetText(number);
                std::u16string seen = text.CStr();
                // Parse clears first, decodes outside the lock and stores the texts last, so an
                // empty text is a legal sight in between.
                if (!seen.empty() && seen != (number == 114 ? expected114 : expected249)) bad.fetch_add(1);
                reads.fetch_add(1);
            }
        });
    }
    for (int reload = 0; reload < 50; ++reload) {
        // Rounds alternate between en and hu, and round 49 ends on hu. The two expected texts must
        // be the same in both languages. EXPECT is used because an ASSERT would return while the
        // threads are still joinable, and destroying them would terminate the program.
        EXPECT_TRUE(messages.LoadResource(nullptr, kCatalogueResource, reload % 2 ? u"hu" : u"en", u"", u""));
    }
    // This must come before the joins, since the readers loop until they see it.
    done.store(true);
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_GE(reads.load(), 800);
    EXPECT_EQ(expected249, std::u16string(messages.GetText(249).CStr()));
}

}  // namespace
