#include "engine/state/file_state_map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::Pair;

FileState State(const std::u16string& path, uint64_t entryId) {
    FileState state;
    state.path = TJUXStringW(path.c_str());
    state.entryId = entryId;
    return state;
}

// Each entry as (path, entry id), in the map's order.
std::vector<std::pair<std::u16string, uint64_t>> Entries(const FileStateMap& map) {
    std::vector<std::pair<std::u16string, uint64_t>> entries;
    for (const auto& [path, state] : map) {
        entries.emplace_back(std::u16string(path.CStr(), path.GetLength()), state.entryId);
        EXPECT_TRUE(path == state.path) << "the key is the state's own path";
    }
    return entries;
}

TEST(FileStateMap, WalksPathsInTheOrderOfTheirUtf16Units) {
    // Upper case before lower case, a prefix before its longer paths, '/' (0x2F) before '0', and a
    // character past U+FFFF (surrogates, 0xD8xx) before U+FFFD: unit order, not code-point order.
    std::vector<FileState> states;
    for (const char16_t* path : {u"b", u"a/x", u"\uFFFD", u"B", u"a0", u"a", u"\U0001F600", u"ab"}) {
        states.push_back(State(path, states.size() + 1));
    }
    FileStateMap map;
    map.insertStates(std::move(states));
    EXPECT_THAT(Entries(map),
                ElementsAre(Pair(u"B", 4u), Pair(u"a", 6u), Pair(u"a/x", 2u), Pair(u"a0", 5u), Pair(u"ab", 8u),
                            Pair(u"b", 1u), Pair(u"\U0001F600", 7u), Pair(u"\uFFFD", 3u)));
    EXPECT_TRUE(std::is_sorted(map.begin(), map.end(),
                               [](const auto& x, const auto& y) { return DatabasePathLess()(x.first, y.first); }));
}

TEST(FileStateMap, OrdersPathsThatShareLongPrefixesOrHoldZeroUnits) {
    // Paths under one folder (a common prefix), paths equal for 16 or more units past it, paths that
    // are prefixes of others, and 0 units, whose padded heads look alike: the order is still that of
    // the units, as std::u16string orders them.
    const std::u16string base = u"Photos/2019/";
    const std::u16string sixteen = u"ABCDEFGHIJKLMNOP";
    std::vector<std::u16string> paths = {base,
                                         base + sixteen,
                                         base + sixteen + u"Q",
                                         base + sixteen + u"A",
                                         base + sixteen + std::u16string(1, u'\0'),
                                         base + sixteen + std::u16string(1, u'\0') + u"x",
                                         base + u"ABCDEFGHIJKLMNO",
                                         base + u"ABCDEFGHIJKLMNOQ",
                                         base + u"a",
                                         base + std::u16string(1, u'\0'),
                                         base + u"\U0001F600",
                                         base + u"\uFFFF",
                                         base + u"IMG_0001.JPG",
                                         base + u"IMG_0001.JPG.tmp",
                                         base + u"IMG_0002.JPG",
                                         base + u"img_0001.jpg"};
    // A fixed shuffle, so the sort does real work.
    std::vector<FileState> states;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::u16string& path = paths[(i * 7) % paths.size()];
        FileState state;
        state.path = TJUXStringW(path.data(), static_cast<int64_t>(path.size()));
        state.entryId = (i * 7) % paths.size();
        states.push_back(std::move(state));
    }
    FileStateMap map;
    map.insertStates(std::move(states));

    std::vector<std::u16string> expected = paths;
    std::sort(expected.begin(), expected.end());
    std::vector<std::u16string> walked;
    for (const auto& [path, state] : map) {
        walked.emplace_back(path.CStr(), path.GetLength());
        EXPECT_EQ(paths[state.entryId], walked.back());
    }
    EXPECT_EQ(walked, expected);
}

TEST(FileStateMap, TheLastStateOfAPathReplacesEarlierOnesAndHeldEntries) {
    FileStateMap map;
    map.insertStates({State(u"keep", 1), State(u"old", 2), State(u"z", 3)});
    // A second batch: "old" twice (the later one stays) replaces the held "old"; "new" goes between.
    map.insertStates({State(u"old", 20), State(u"new", 4), State(u"old", 21), State(u"a", 5)});
    EXPECT_THAT(Entries(map),
                ElementsAre(Pair(u"a", 5u), Pair(u"keep", 1u), Pair(u"new", 4u), Pair(u"old", 21u), Pair(u"z", 3u)));

    // Within one batch too, whatever the number of repeats and their places.
    FileStateMap repeats;
    std::vector<FileState> batch;
    for (uint64_t id = 1; id <= 50; ++id) batch.push_back(State(id % 2 == 0 ? u"even" : u"odd", id));
    repeats.insertStates(std::move(batch));
    EXPECT_THAT(Entries(repeats), ElementsAre(Pair(u"even", 50u), Pair(u"odd", 49u)));
}

TEST(FileStateMap, ABatchThatThrowsLeavesTheMapAsItWas) {
    FileStateMap map;
    map.insertStates({State(u"b", 1), State(u"d", 2)});
    EXPECT_THROW(map.insertStates([](auto add) {
        add(State(u"a", 3));
        add(State(u"b", 4));
        throw std::runtime_error("listing failed");
    }),
                 std::runtime_error);
    EXPECT_THAT(Entries(map), ElementsAre(Pair(u"b", 1u), Pair(u"d", 2u)));
    map.insertStates([](auto add) { add(State(u"c", 5)); });
    EXPECT_THAT(Entries(map), ElementsAre(Pair(u"b", 1u), Pair(u"c", 5u), Pair(u"d", 2u)));
}

TEST(FileStateMap, AMovedMapKeepsItsEntries) {
    FileStateMap map;
    std::vector<FileState> states;
    for (uint64_t id = 0; id < 300; ++id) states.push_back(State(u"p" + std::u16string(1, u'A' + id % 26), id));
    map.insertStates(std::move(states));
    const FileState* kept = &map.at(TJUXStringW(u"pC"));
    FileStateMap moved(std::move(map));
    EXPECT_EQ(&moved.at(TJUXStringW(u"pC")), kept);
    FileStateMap assigned;
    assigned = std::move(moved);
    ASSERT_EQ(assigned.size(), 26u);
    EXPECT_EQ(assigned.at(TJUXStringW(u"pZ")).entryId, 285u);  // the last of the 300 with that path
    EXPECT_EQ(&assigned.at(TJUXStringW(u"pC")), kept);
}

TEST(FileStateMap, LooksUpExactPathsOnly) {
    FileStateMap map;
    map.insertStates({State(u"Docs/A.txt", 1), State(u"Docs", 2), State(u"Top.txt", 3)});
    const FileStateMap& held = map;
    ASSERT_NE(held.find(TJUXStringW(u"Docs")), held.end());
    EXPECT_EQ(held.find(TJUXStringW(u"Docs"))->second.entryId, 2u);
    EXPECT_EQ(held.at(TJUXStringW(u"Top.txt")).entryId, 3u);
    map.at(TJUXStringW(u"Top.txt")).size = 7;
    EXPECT_EQ(held.at(TJUXStringW(u"Top.txt")).size, 7u);

    // Case counts, and neither a prefix nor a longer path is a match.
    for (const char16_t* missing : {u"docs", u"Doc", u"Docs/", u"Top.txt2", u""}) {
        EXPECT_EQ(held.find(TJUXStringW(missing)), held.end());
        EXPECT_FALSE(held.contains(TJUXStringW(missing)));
        EXPECT_THROW(held.at(TJUXStringW(missing)), std::out_of_range);
    }
    FileStateMap none;
    EXPECT_EQ(none.find(TJUXStringW(u"Docs")), none.end());
    EXPECT_TRUE(none.empty());
}

}  // namespace
