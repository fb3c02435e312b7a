// The dropped uri list: local file URIs only, percent-decoded, in order.
#include "platform/gui/shell/xdnd.h"

#include <gtest/gtest.h>

namespace vesku::test {
namespace {

TEST(XdndUriList, OnlyLocalFileUrisCountAndArePercentDecoded) {
    struct Case {
        const char* list;
        std::vector<std::u16string> paths;
    };
    const Case cases[] = {
        {"file:///srv/a%20b\r\nhttp://x/\r\n", {u"/srv/a b"}},
        {"file://localhost/home/ann/x\nfile:///tmp/y", {u"/home/ann/x", u"/tmp/y"}},
        {"# a comment\r\nfile:///%C5%BDlu%C5%A5ou%C4%8Dk%C3%BD\r\n", {u"/Žluťoučký"}},
        {"file://otherhost/srv/a\r\n", {}},                 // another machine's file
        {"file:///srv/a%00b\r\nfile:///ok\r\n", {u"/ok"}},  // a NUL would cut the path
        {"file:///bad%2\r\nfile:///bad%zz\r\n", {}},        // broken escapes
        {"file:relative\r\nfile://\r\n/srv/plain\r\n", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.paths, platform::gui::ParseUriList(c.list)) << c.list;
}

}  // namespace
}  // namespace vesku::test
