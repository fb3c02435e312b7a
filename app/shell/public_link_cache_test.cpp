/*
 * Takes one cache through a miss, first stores, an empty list and a replacement.
 */
#include "app/shell/public_link_cache.h"

#include <gtest/gtest.h>

namespace {

PublicLinkInfo Link(uint64_t fileId, const char16_t* url) {
    return PublicLinkInfo(0, fileId, TJUXStringW(u"name"), TJUXStringW(u""), TJUXStringW(url));
}

TEST(PublicLinkCache, AListIsStoredReplacedAndCopiedOut) {
    PublicLinkCache cache;
    // A marker entry: the failed Find must leave it in place, so file id 99 is still there
    // afterwards.
    std::vector<PublicLinkInfo> found = {Link(99, u"untouched")};
    EXPECT_FALSE(cache.Find(5, &found));
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(99u, found[0].FileId);

    cache.Store(5, {Link(1, u"https://a"), Link(2, u"https://b")});
    cache.Store(6, {});
    ASSERT_TRUE(cache.Find(5, &found));
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ(2u, found[1].FileId);
    // An empty list is a list.
    ASSERT_TRUE(cache.Find(6, &found));
    EXPECT_TRUE(found.empty());

    // Storing again replaces rather than appends: share 5 goes from two links to one.
    cache.Store(5, {Link(3, u"https://c")});
    ASSERT_TRUE(cache.Find(5, &found));
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(3u, found[0].FileId);
}

}  // namespace
