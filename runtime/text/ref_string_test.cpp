/*
 * Checks a copy-on-write string template in narrow and wide form, on a heap whose ledger counts
 * blocks and whose allocations can be made to fail. The usual path is a table of cases: build a
 * string with Letters or Create, perhaps add a second owner, run one operation, then compare text,
 * capacity and owner count. Capacity includes the terminator, and capacity 0 tells a null string
 * from an empty one that still holds a block. One rule recurs: a failed assignment drops the
 * block, while a failed append leaves the old content. The last two tests run without the fixture,
 * one checking wiped memory through replaced heap functions, the other sharing a block between
 * threads.
 */
#include "runtime/text/ref_string.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_heap.h"

namespace {

// An empty tag whose only use is to select the TestHeap instantiation that both string types below
// share, so narrow and wide blocks are counted in one ledger.
struct StringHeapTag {};
using Heap = vesku::test::TestHeap<StringHeapTag>;
using Str = TJUXString<char, Heap>;
using WStr = TJUXString<WCHAR, Heap>;

// Builds the result from GetLength, not from the terminator, so a comparison through S checks the
// stored length. A misplaced terminator would pass unnoticed here; where that matters, a test
// compares strlen(CStr()) as well.
std::string S(const Str& s) { return std::string(s.CStr(), s.GetLength()); }

// A string of n characters 'a', 'b', ... made unshared by Create.
Str Letters(int n) {
    std::string text;
    // The letters wrap after 'z', and up to 26 characters each one shows its own position.
    // Letters(20) runs from 'a' to 't', which is why the shortening test can expect "rst" as its
    // tail.
    for (int i = 0; i < n; ++i) text += char('a' + i % 26);
    return Str::Create(text.c_str(), n);
}

class JUXString : public ::testing::Test {
protected:
    void SetUp() override {
        Str::EmptyString();  // the shared empty block stays for the process; made before counting starts
        WStr::EmptyString();
        // The reset must follow the two EmptyString calls, or their blocks would show up in tests
        // that expect no allocation or no live block. Several tests also end with FailAll(true)
        // still set, so the next one depends on this call to get memory again.
        Heap::Reset();
    }
};

// Create takes a character count and adds the terminator before rounding up to a multiple of 16.
// So 15 characters need 16 and fit a 16-block, while 16 characters need 17 and get 32. The same
// step holds above 64K: 65536 characters need 65537, which rounds to 65552.
TEST_F(JUXString, CreateSizesTheBlock) {
    struct Case {
        int64_t n;
        int32_t capacity;
    };
    const Case cases[] = {{1, 16}, {15, 16}, {16, 32}, {31, 32}, {32, 48}, {65535, 65536}, {65536, 65552}};
    for (const Case& c : cases) {
        // A null text with a positive count reserves room only: the string owns a block but its
        // length stays 0.
        Str s = Str::Create(nullptr, c.n);
        EXPECT_EQ(c.capacity, s.GetCapacity()) << c.n;
        EXPECT_EQ(0, s.GetLength());
        EXPECT_TRUE(s.IsUnshared());
    }
    EXPECT_EQ("hello", S(Str::Create("hello", -1)));
    EXPECT_EQ(16, Str::Create("hello", -1).GetCapacity());
    EXPECT_EQ("hel", S(Str::Create("hello", 3)));
    EXPECT_EQ(0, Str::Create("hello", 0).GetCapacity()) << "n = 0 gives null";
    EXPECT_EQ(0, Str::Create(nullptr, -1).GetCapacity()) << "a null text gives null";
    // Unlike Create, Allocate counts the terminator in its argument. A request of 1 leaves no room
    // for a character and gives null, and 2 is the smallest request that makes a block.
    EXPECT_EQ(0, Str::Allocate(1).GetCapacity());
    EXPECT_EQ(16, Str::Allocate(2).GetCapacity());
    // Each string above was a temporary or local to the loop body, so all their blocks must have
    // been returned by now.
    EXPECT_EQ(0, Heap::ledger.Live());
}

// The request includes the terminator: 16 fits the existing 16-block and 17 does not. Growth lands
// on a power of two, so 40 gives 64, not 48. It is not the old capacity doubled: 40000 characters
// sit in a 40016 block, which would double to 80032, yet a request of 50000 gives 65536.
TEST_F(JUXString, ReserveGrowsByDoublingThenBy64K) {
    struct Case {
        int64_t first;  // characters created first
        int64_t request;
        int32_t capacity;
    };
    const Case cases[] = {
        {1, 16, 16}, {1, 17, 32}, {1, 40, 64}, {40000, 50000, 65536}, {1, 70000, 131072}, {31, 33, 64},
    };
    for (const Case& c : cases) {
        Str s = Letters(static_cast<int>(c.first));
        ASSERT_TRUE(s.Reserve(c.request));
        EXPECT_EQ(c.capacity, s.GetCapacity()) << c.first << " -> " << c.request;
        EXPECT_EQ(c.first, s.GetLength());
    }
    Str null;
    EXPECT_TRUE(null.Reserve(1));
    EXPECT_EQ(0, null.GetCapacity()) << "a null string stays null for n <= 1";
    // A null string has no block to grow, so its first one is sized by rounding to 16, as Create
    // does: 40 gives 48, where growing an existing block would give 64.
    EXPECT_TRUE(null.Reserve(40));
    EXPECT_EQ(48, null.GetCapacity()) << "room for 39 characters";
}

// PrepareWrite on a shared string makes a block for this string alone, rounded to 16 rather than
// doubled: a request of 40 gives 48. With keep set the old text must fit too, so 40 characters
// plus terminator give 48 although only 10 were requested. Large requests are still rounded
// coarsely, as 70000 gives 131072.
TEST_F(JUXString, UnsharingCopiesAreSizedExactly) {
    struct Case {
        int length;
        int64_t request;
        bool keep;
        int32_t capacity;
    };
    const Case cases[] = {
        {5, 10, false, 16}, {5, 40, false, 48}, {40, 10, true, 48}, {20, 70000, false, 131072}, {5, 33, true, 48},
    };
    for (const Case& c : cases) {
        Str original = Letters(c.length);
        Str copy(original);
        ASSERT_TRUE(copy.PrepareWrite(c.request, c.keep));
        EXPECT_EQ(c.capacity, copy.GetCapacity()) << c.length << "/" << c.request;
        // Without keep the new block starts empty, so a caller that still needs the old text has
        // to pass true.
        EXPECT_EQ(c.keep ? S(original) : "", S(copy));
        EXPECT_EQ(1, original.GetOwnerCount());
        EXPECT_TRUE(copy.IsUnshared());
    }
}

TEST_F(JUXString, CopiesShareOneBlockUntilTheFirstWrite) {
    Str a = Str::Create("shared", -1);
    Str b(a);
    Str c = b;
    EXPECT_TRUE(a.SharesBlockWith(c));
    EXPECT_EQ(3, a.GetOwnerCount());
    EXPECT_EQ(1, Heap::ledger.Live());

    // The write moves b to a block of its own and gives up its share of the old one, which is why
    // a's count falls from 3 to 2 while its text stays the same.
    ASSERT_TRUE(b.AppendChar('!'));
    EXPECT_FALSE(b.SharesBlockWith(a));
    EXPECT_EQ("shared!", S(b));
    EXPECT_EQ("shared", S(a));
    EXPECT_EQ(2, a.GetOwnerCount());
    EXPECT_EQ(1, b.GetOwnerCount());
}

TEST_F(JUXString, TheSharedEmptyBlockIsCountedPerCopyAndReplacedOnFirstWrite) {
    Str first = Str::FromText("", -1);
    // The starting count is read, not assumed, because the empty block lives as long as the
    // process and may have other owners. The checks below only compare against it: three more
    // copies give owners + 3, and one leaving gives owners + 2.
    int32_t owners = first.GetOwnerCount();
    Str second = Str::FromText("", -1);
    Str third = Str::EmptyString();
    Str fromConstructor("");
    EXPECT_TRUE(first.SharesBlockWith(third));
    EXPECT_TRUE(first.SharesBlockWith(fromConstructor));
    EXPECT_EQ(owners + 3, first.GetOwnerCount());
    // Four strings were made from empty text without one heap request, since they all count
    // themselves onto the block made in SetUp.
    EXPECT_EQ(0, Heap::ledger.allocs);

    ASSERT_TRUE(second.AppendChar('x'));
    EXPECT_FALSE(second.SharesBlockWith(first));
    EXPECT_EQ("x", S(second));
    EXPECT_EQ(owners + 2, first.GetOwnerCount());
    EXPECT_EQ(16, second.GetCapacity());
    EXPECT_EQ("", S(first));
}

// Assign copies the characters only if the target is unshared and the source length plus
// terminator is below the capacity, not equal to it. With a 16-block, 14 characters need 15 and
// are copied. 15 characters need exactly 16, so the target gives up its block and becomes a second
// owner of the source's.
TEST_F(JUXString, AssignCopiesIntoItsOwnBlockOnlyWithRoomToSpare) {
    struct Case {
        int sourceLength;
        bool copies;
    };
    const Case cases[] = {{14, true}, {15, false}, {1, true}};
    for (const Case& c : cases) {
        Str target = Letters(3);
        ASSERT_EQ(16, target.GetCapacity());
        Str source = Str::Create(std::string(c.sourceLength, 'z').c_str(), -1);
        target.Assign(source);
        EXPECT_EQ(S(source), S(target));
        EXPECT_EQ(!c.copies, target.SharesBlockWith(source)) << c.sourceLength;
        EXPECT_EQ(c.copies ? 1 : 2, source.GetOwnerCount());
    }
    Str shared = Letters(3);
    Str other(shared);
    Str source = Letters(2);
    // The two characters would fit the 16-block, but writing them there would change what other
    // reads. The target therefore leaves that block and joins the source's.
    shared.Assign(source);  // a shared target never writes into its block
    EXPECT_TRUE(shared.SharesBlockWith(source));
    EXPECT_EQ("abc", S(other));
}

TEST_F(JUXString, AssignOfAnEmptySourceResets) {
    Str unshared = Letters(5);
    Str empty;
    // Assigning a null string does not make the target null when it is unshared: the block is kept
    // for later writes and only the length drops to 0.
    unshared.Assign(empty);
    EXPECT_EQ(16, unshared.GetCapacity()) << "an unshared block stays, with length 0";
    EXPECT_EQ("", S(unshared));
    Str shared = Letters(5);
    Str keep(shared);
    // A shared target cannot set the length to 0 in place, because keep reads the same block. It
    // lets go instead, which leaves keep as the single owner.
    shared = Str::EmptyString();
    EXPECT_EQ("abcde", S(keep));
    EXPECT_EQ(1, keep.GetOwnerCount());
}

// The string is the sole owner of its block, so an assignment that released the target before
// taking the source would free the very text it is about to use.
TEST_F(JUXString, AssignToItselfChangesNothing) {
    Str s = Letters(6);
    Str& alias = s;
    s = alias;
    s.Assign(alias);
    EXPECT_EQ("abcdef", S(s));
    EXPECT_EQ(1, s.GetOwnerCount());
}

// The source pointer lies inside the string's own block. Unshared, source and destination overlap,
// so the copy must tolerate that: "efghij" moves from offset 4 to 0. Shared, the tail must go to
// another block, so that other keeps all ten characters and ends as sole owner.
TEST_F(JUXString, AssignTextFromTheOwnMiddleKeepsTheTail) {
    for (bool shared : {false, true}) {
        Str s = Letters(10);
        Str other;
        if (shared) other = s;
        ASSERT_TRUE(s.AssignText(s.CStr() + 4, -1));
        EXPECT_EQ("efghij", S(s)) << shared;
        if (shared) {
            EXPECT_EQ("abcdefghij", S(other));
            EXPECT_EQ(1, other.GetOwnerCount());
        }
    }
    Str s = Letters(10);
    ASSERT_TRUE(s.AssignText(s.CStr() + 8, 100));  // a count past the content is clamped to it
    EXPECT_EQ("ij", S(s));
}

// A zero count and a null text both count as a successful assignment of nothing, so true does not
// mean that the string holds text. The string can be assigned again afterwards.
TEST_F(JUXString, AssignTextOfNothingLeavesItEmpty) {
    Str s = Letters(4);
    EXPECT_TRUE(s.AssignText("xyz", 0));
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_TRUE(s.AssignText(nullptr, -1));
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_TRUE(s.AssignText("xyz", -1));
    EXPECT_EQ("xyz", S(s));
}

// Append receives the string itself, so the source length must be taken before the target grows.
// Five letters doubled need 11 with the terminator and stay within 16, while ten doubled need 21
// and force a larger block.
TEST_F(JUXString, AppendingTheOwnTextDoublesIt) {
    struct Case {
        int length;
        bool shared;
        // Compares capacities, not block identity. In the shared case of length 5 the string does
        // move to a new block, but that one is again 16, so the expected value is false.
        bool reallocates;
    };
    const Case cases[] = {{5, false, false}, {10, false, true}, {5, true, false}, {10, true, true}};
    for (const Case& c : cases) {
        Str s = Letters(c.length);
        Str other;
        if (c.shared) other = s;
        int32_t capacity = s.GetCapacity();
        ASSERT_TRUE(s.Append(s));
        EXPECT_EQ(S(Letters(c.length)) + S(Letters(c.length)), S(s));
        EXPECT_EQ(c.reallocates, s.GetCapacity() != capacity) << c.length;
        if (c.shared) {
            EXPECT_EQ(S(Letters(c.length)), S(other));
        }
    }
    Str s = Letters(12);
    // 12 + 8 characters plus terminator need 21, more than the 16-block holds. The source pointer
    // refers to the block being replaced, so the text has to be read before that block is gone or
    // found again in the new one.
    ASSERT_TRUE(s.AppendText(s.CStr() + 2, 8));  // part of the own text, across a reallocation
    EXPECT_EQ("abcdefghijklcdefghij", S(s));
}

TEST_F(JUXString, InsertPlacesTextAndAcceptsTheOwnText) {
    struct Case {
        const char* start;
        int64_t position;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"hello", 0, ">>", ">>hello"}, {"hello", 5, "!", "hello!"},
        {"hello", 2, "--", "he--llo"}, {"hello", 9, "<", "<hello"},  // beyond the length: at the front
        {"", 0, "new", "new"},
    };
    for (const Case& c : cases) {
        Str s = Str::Create(c.start, -1);
        ASSERT_TRUE(s.Insert(c.position, c.text, -1));
        EXPECT_EQ(c.expected, S(s));
    }
    Str s = Letters(4);
    // The result needs 9 characters with the terminator, so the insertion can happen in place.
    // Opening a gap at 2 moves "cd", which is half of the source. The source is then in two
    // pieces, and a plain copy from the old pointer would not give "ababcdcd".
    ASSERT_TRUE(s.Insert(2, s.CStr(), 4));
    EXPECT_EQ("ababcdcd", S(s));
    Str shared = Letters(3);
    Str other(shared);
    ASSERT_TRUE(shared.Insert(1, "X", 1));
    EXPECT_EQ("aXbc", S(shared));
    EXPECT_EQ("abc", S(other));
}

// Out-of-range positions and counts are cut to the text rather than refused. A count of -1 means
// up to the end, and a start past the end gives an empty range. Delete follows the same rules and
// returns true even when nothing is removed, as with position 7 in six letters.
TEST_F(JUXString, RangesAreClamped) {
    Str s = Str::Create("abc", -1);
    EXPECT_EQ("", S(s.Mid(5, -1)));
    EXPECT_EQ(0, s.Mid(5, -1).GetCapacity()) << "an empty range gives null";
    EXPECT_EQ("bc", S(s.Mid(1, 100)));
    EXPECT_EQ("b", S(s.Mid(1, 1)));
    EXPECT_EQ("abc", S(s.Mid(0)));
    EXPECT_EQ("bc", S(s.Right(2)));
    EXPECT_EQ("abc", S(s.Right(10)));
    EXPECT_EQ("", S(s.Right(0)));

    struct DeleteCase {
        int32_t position, count;
        const char* expected;
    };
    const DeleteCase deletes[] = {
        {0, 1, "bcdef"}, {2, -1, "ab"}, {4, 100, "abcd"}, {7, 1, "abcdef"}, {1, 0, "abcdef"}, {0, -1, ""},
    };
    for (const DeleteCase& d : deletes) {
        for (bool shared : {false, true}) {
            Str t = Letters(6);
            Str other;
            if (shared) other = t;
            ASSERT_TRUE(t.Delete(d.position, d.count));
            EXPECT_EQ(d.expected, S(t)) << d.position << "," << d.count << " shared " << shared;
            if (shared) {
                EXPECT_EQ("abcdef", S(other));
            }
        }
    }

    for (bool shared : {false, true}) {
        Str t = Letters(6);
        Str other;
        if (shared) other = t;
        // Truncate only shortens: a length above the current one succeeds and leaves the text as
        // it is.
        ASSERT_TRUE(t.Truncate(10));
        EXPECT_EQ("abcdef", S(t));
        ASSERT_TRUE(t.Truncate(2));
        EXPECT_EQ("ab", S(t));
        ASSERT_TRUE(t.Truncate(0));
        EXPECT_EQ("", S(t));
        if (shared) {
            EXPECT_EQ("abcdef", S(other));
        }
    }
}

// The output may be the source object itself, so the range must be taken from the old text before
// the target changes. The second call works on the result "cde", where position 1 to the end is
// "de".
TEST_F(JUXString, MidIntoMayTargetItself) {
    Str s = Letters(8);
    ASSERT_TRUE(s.MidInto(s, 2, 3));
    EXPECT_EQ("cde", S(s));
    Str out;
    ASSERT_TRUE(s.MidInto(out, 1, -1));
    EXPECT_EQ("de", S(out));
}

TEST_F(JUXString, ReleaseBufferTakesTheWrittenLength) {
    Str s;
    char* buffer = s.GetBuffer(10);
    ASSERT_NE(nullptr, buffer);
    // Copies four bytes for three characters: ReleaseBuffer(-1) finds the length by looking for
    // the terminator, so whoever fills the buffer must have written one.
    std::memcpy(buffer, "xyz", 4);
    s.ReleaseBuffer(-1);
    EXPECT_EQ(3, s.GetLength());
    EXPECT_EQ("xyz", S(s));

    buffer = s.GetBuffer(20);
    // No terminator is written this time, so the length has to be given explicitly. The call with
    // 100 is checked for its length only, since just the first ten characters were written here.
    std::memcpy(buffer, "0123456789", 10);
    s.ReleaseBuffer(100);  // past the capacity: cut to capacity - 1
    EXPECT_EQ(s.GetCapacity() - 1, s.GetLength());
    // ReleaseBuffer can be called again to shorten the text; with an explicit length of 4 it must
    // also end the string there, giving "0123".
    s.ReleaseBuffer(4);
    EXPECT_EQ("0123", S(s));
}

TEST_F(JUXString, TrimRemovesBlanksAndReportsIt) {
    struct Case {
        const char* text;
        const char* both;
        const char* left;
        const char* right;
    };
    const Case cases[] = {
        {" \t a b \r\n", "a b", "a b \r\n", " \t a b"},
        {"ab", "ab", "ab", "ab"},
        {" \v\f ", "", "", ""},
    };
    for (const Case& c : cases) {
        // All three strings share one block at first, so each trim that removes something must
        // unshare before it writes, or the other two results would be wrong.
        Str both = Str::Create(c.text, -1), left = both, right = both;
        // The expected return value is derived from the table: a trim reports true exactly when
        // its result differs from the input, so "ab" gives false and a text of blanks only gives
        // true.
        bool changed = std::string(c.text) != c.both;
        EXPECT_EQ(changed, both.Trim()) << c.text;
        EXPECT_EQ(std::string(c.text) != c.left, left.TrimLeft());
        EXPECT_EQ(std::string(c.text) != c.right, right.TrimRight());
        EXPECT_EQ(c.both, S(both));
        EXPECT_EQ(c.left, S(left));
        EXPECT_EQ(c.right, S(right));
    }
}

// Find takes the text, its count (-1 for up to the terminator) and the start position. Results
// count from the beginning of the string, not from the start position: searching "abcabc" for
// "abc" from 1 gives 3. From 4 only two characters remain, so three cannot match.
TEST_F(JUXString, SearchAndCompare) {
    Str s = Str::Create("abcabc", -1);
    EXPECT_EQ(1, s.FindChar('b'));
    EXPECT_EQ(4, s.FindChar('b', 2));
    EXPECT_EQ(-1, s.FindChar('b', 6));
    EXPECT_EQ(-1, s.FindChar('z'));
    EXPECT_EQ(3, s.Find("abc", -1, 1));
    EXPECT_EQ(2, s.Find("", 0, 2)) << "an empty text is found at start";
    EXPECT_EQ(-1, s.Find("", 0, 6)) << "start at the end finds nothing";
    EXPECT_EQ(-1, s.Find("bcx", -1, 0));
    EXPECT_EQ(-1, s.Find("abc", 3, 4)) << "fewer characters remain than the text has";
    EXPECT_EQ(-1, Str().Find("a", 1, 0));
    EXPECT_TRUE(s.Equals(Str::Create("abcabc", -1)));
    EXPECT_FALSE(s.Equals(Str::Create("abcab", -1)));
    // A null string and the shared empty block compare equal although only one of them has a
    // block; callers need not tell them apart when comparing text.
    EXPECT_TRUE(Str().Equals(Str::EmptyString()));
    EXPECT_TRUE(s.StartsWith("abca"));
    EXPECT_FALSE(s.StartsWith("abcabcd"));
    EXPECT_TRUE(s.EndsWith("bc", -1));
    EXPECT_FALSE(s.EndsWith("ab", -1));
    // Mid and Right each return the whole "abc" here, which is found at 0; the added 3 turns that
    // into the expected 3. The temporaries live until the end of the full expression, so the
    // search text stays valid.
    EXPECT_EQ(3, s.FindString(Str::Create("abc", 3).Mid(0, 3).Right(3)) + 3);
}

// Three of the n characters go to the dots and the rest is split, with the odd one going to the
// head. For n = 10 that leaves 7, so 4 in front and 3 behind: "abcd...rst". For the minimum of 6
// it leaves 3, so 2 and 1: "ab...t".
TEST_F(JUXString, ShortenMiddleKeepsHeadAndTail) {
    struct Case {
        int length;
        int32_t n;
        const char* expected;
    };
    const Case cases[] = {
        {20, 10, "abcd...rst"}, {20, 2, "ab...t"},  // n below 6 counts as 6
        {6, 2, "abcdef"},       {10, 10, "abcdefghij"}, {11, 10, "abcd...ijk"},
    };
    for (const Case& c : cases) {
        Str source = Letters(c.length);
        Str shortened = JUXShortenMiddle(source, c.n);
        EXPECT_EQ(c.expected, S(shortened)) << c.length << "/" << c.n;
        // A text that already fits is returned as another owner of the source's block instead of a
        // copy. The limit is the raised one, so six letters with n = 2 are still shared.
        EXPECT_EQ(c.length <= std::max(c.n, 6), shortened.SharesBlockWith(source));
    }
}

// Repeats sharing, appending to itself and searching for 16-bit characters. The u16string
// comparisons read up to the terminator, so they also check that it is in the right place. In the
// doubled text the second "text" starts at 14, which is 9 + 5.
TEST_F(JUXString, WideStringsShareTheSameRules) {
    WStr w(u"wide text");
    WStr copy(w);
    ASSERT_TRUE(copy.AppendText(u"!", -1));
    EXPECT_EQ(std::u16string(u"wide text!"), std::u16string(copy.CStr()));
    EXPECT_EQ(std::u16string(u"wide text"), std::u16string(w.CStr()));
    ASSERT_TRUE(w.Append(w));
    EXPECT_EQ(std::u16string(u"wide textwide text"), std::u16string(w.CStr()));
    EXPECT_EQ(5, w.Find(u"text", -1, 0));
    EXPECT_EQ(std::u16string(u"text"), std::u16string(w.Mid(14).CStr()));
}

// ---- Computed content: the assign and append protocols ----

// A producer of a fixed text following the return convention, recording how it was called.
struct FixedProducer {
    std::string text;
    // A pointer, so the const call operator can record into it and copies of the producer write to
    // the same list. The vector belongs to the test and must outlive the call.
    std::vector<int>* sizes;  // the size of every call; 0 for a measuring call

    // Returns the length without terminator when the text was written, and the size needed with
    // terminator when it was not. A result below size therefore means done. With size 16, a text
    // of 15 is written and returns 15, while one of 16 is not written and returns 17.
    int operator()(char* buffer, int size) const {
        sizes->push_back(buffer == nullptr ? 0 : size);
        int length = static_cast<int>(text.size());
        if (buffer == nullptr || length >= size) {
            // A refused call still leaves a terminated, empty text in the buffer, so no
            // half-written output can be taken for a result.
            if (buffer != nullptr && size > 0) buffer[0] = 0;
            return length + 1;
        }
        std::memcpy(buffer, text.c_str(), text.size() + 1);
        return length;
    }
};

// An unshared string offers its whole block first, which saves the measuring call when the output
// fits. If not, the returned size decides the growth: 20 characters need 21, the block grows from
// 16 to 32, and the second call gets 32. Shared and null strings have no block to write into, so
// they measure first.
TEST_F(JUXString, AssignProtocolWritesInPlaceGrowsOnceOrMeasures) {
    struct Case {
        const char* name;
        int length;  // of the current content; -1: null string
        bool shared;
        int outputLength;
        std::vector<int> calls;
        int32_t capacity;
    };
    const Case cases[] = {
        {"unshared with room: written in place", 3, false, 10, {16}, 16},
        {"unshared too small: grown once", 3, false, 20, {16, 32}, 32},
        {"shared: measured into a new block", 3, true, 20, {0, 32}, 32},
        {"null: measured into a new block", -1, false, 40, {0, 48}, 48},
        {"null and empty output: stays null", -1, false, 0, {0}, 0},
        {"unshared and empty output: length 0", 3, false, 0, {16}, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Str s = c.length < 0 ? Str() : Letters(c.length);
        Str other;
        if (c.shared) {
            other = s;
        }
        std::vector<int> sizes;
        std::string output(c.outputLength, 'o');
        EXPECT_TRUE(s.AssignProduced(FixedProducer{output, &sizes}));
        EXPECT_EQ(output, S(s));
        EXPECT_EQ(c.calls, sizes);
        EXPECT_EQ(c.capacity, s.GetCapacity());
    }
}

// The producer writes behind the existing text, so its size is the capacity less the current
// length: 16 - 3 = 13. Output of 20 characters needs 21, and 3 + 21 = 24 leads to a 32-block with
// 32 - 3 = 29 free. A shared string reaches the same sizes but measures first.
TEST_F(JUXString, AppendProtocolUsesTheFreeSpaceGrowsOnceOrMeasures) {
    struct Case {
        const char* name;
        int length;
        bool shared;
        int outputLength;
        std::vector<int> calls;
        int32_t capacity;
    };
    const Case cases[] = {
        {"unshared with room", 3, false, 10, {13}, 16},
        {"unshared too small: reserved and produced again", 3, false, 20, {13, 29}, 32},
        {"shared: measured, unshared exactly, produced", 3, true, 20, {0, 29}, 32},
        {"null: measured and made", -1, false, 20, {0, 32}, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Str s = c.length < 0 ? Str() : Letters(c.length);
        Str other;
        if (c.shared) {
            other = s;
        }
        std::string before = S(s);
        std::vector<int> sizes;
        std::string output(c.outputLength, 'o');
        EXPECT_TRUE(s.AppendProduced(FixedProducer{output, &sizes}));
        EXPECT_EQ(before + output, S(s));
        EXPECT_EQ(c.calls, sizes);
        EXPECT_EQ(c.capacity, s.GetCapacity());
    }
}

// The five letters must be made before the heap starts to fail. The same output of 40 characters
// then shows both outcomes on one string: the append keeps "abcde", the assignment after it gives
// up the block.
TEST_F(JUXString, ProtocolFailures) {
    std::vector<int> sizes;
    Str appended = Letters(5);
    Heap::FailAll(true);
    EXPECT_FALSE(appended.AppendProduced(FixedProducer{std::string(40, 'o'), &sizes}));
    EXPECT_EQ("abcde", S(appended));
    EXPECT_FALSE(appended.AssignProduced(FixedProducer{std::string(40, 'o'), &sizes}));
    EXPECT_EQ(0, appended.GetCapacity()) << "an assignment that cannot grow releases the block";
}

// The sample mixes lengths: 'h' takes one UTF-8 byte, the accented letter two and the emoji four,
// the last from a surrogate pair of two wide units. Counts refer to source units, so 3 bytes give
// two wide characters. The Ansi checks expect the same bytes, so they hold only where the ANSI
// code page is UTF-8.
TEST_F(JUXString, ConversionsBetweenWidths) {
    const WCHAR wide[] = u"h\u00e9 \U0001F600";
    const char utf8[] = "h\xC3\xA9 \xF0\x9F\x98\x80";
    EXPECT_EQ(utf8, S(Str::FromWideUtf8(wide)));
    EXPECT_EQ(utf8, S(Str::FromWideAnsi(wide)));
    EXPECT_EQ(std::u16string(wide), std::u16string(WStr::FromUtf8(utf8).CStr()));
    EXPECT_EQ(std::u16string(u"h\u00e9"), std::u16string(WStr::FromUtf8(utf8, 3).CStr()));

    WStr w(u"x=");
    ASSERT_TRUE(w.AppendUtf8(utf8, -1));
    ASSERT_TRUE(w.AppendAnsi("!", 1));
    EXPECT_EQ(std::u16string(u"x=h\u00e9 \U0001F600!"), std::u16string(w.CStr()));
    Str n = Str::Create("y=", -1);
    ASSERT_TRUE(n.AppendWideAsUtf8(u"\u20AC"));
    EXPECT_EQ("y=\xE2\x82\xAC", S(n));
    EXPECT_EQ(utf8, S(Str::ConvertWideUtf8(WStr(wide))));

    Str target = Letters(5);
    // Assigning from an empty, null-text or null-string source counts as success and empties the
    // target, so old content does not stay behind.
    ASSERT_TRUE(target.AssignWideUtf8(WStr(u"")));
    EXPECT_TRUE(target.IsEmpty()) << "an empty source empties the target";
    ASSERT_TRUE(target.AssignWideTextAnsi(nullptr, -1));
    EXPECT_TRUE(target.IsEmpty());
    WStr wideTarget(u"old");
    ASSERT_TRUE(wideTarget.AssignUtf8String(Str()));
    EXPECT_TRUE(wideTarget.IsEmpty());
}

// The sources are built before allocations start to fail, so the only requests that can fail are
// those of the conversions. Both outputs are too long for the 16 characters the targets have room
// for.
TEST_F(JUXString, ConversionFailuresFollowTheAssignAndAppendRules) {
    Str assigned = Letters(3);
    WStr appended(u"keep");
    WStr longWide(u"a wide source longer than sixteen characters");
    Heap::FailAll(true);
    EXPECT_FALSE(assigned.AssignWideUtf8(longWide));
    EXPECT_EQ(0, assigned.GetCapacity());
    EXPECT_FALSE(appended.AppendUtf8("a narrow source longer than the room", -1));
    EXPECT_EQ(std::u16string(u"keep"), std::u16string(appended.CStr()));
}

TEST_F(JUXString, NumbersHexAndPercentCodecs) {
    Str n;
    ASSERT_TRUE(n.AppendUInt(0));
    ASSERT_TRUE(n.AppendChar(' '));
    // INT64_MIN has no positive counterpart in 64 bits, so its digits cannot be had by simply
    // negating the value. UINT64_MAX is the longest unsigned output, with 20 digits.
    ASSERT_TRUE(n.AppendInt64(INT64_MIN));
    ASSERT_TRUE(n.AppendChar(' '));
    ASSERT_TRUE(n.AppendUInt64(UINT64_MAX));
    EXPECT_EQ("0 -9223372036854775808 18446744073709551615", S(n));
    WStr w;
    ASSERT_TRUE(w.AppendUInt(4294967295u));
    ASSERT_TRUE(w.AppendUInt64(7));
    EXPECT_EQ(std::u16string(u"42949672957"), std::u16string(w.CStr()));

    const BYTE bytes[] = {0x00, 0xAB, 0x7F};
    Str hex = Letters(2);
    // AssignHex returns the number of characters written, two uppercase digits per byte, so 3
    // bytes give 6. Zero bytes return 0 and empty the string.
    EXPECT_EQ(6, hex.AssignHex(bytes, 3));
    EXPECT_EQ("00AB7F", S(hex));
    EXPECT_EQ(0, hex.AssignHex(bytes, 0));
    EXPECT_TRUE(hex.IsEmpty());

    Str url = Str::Create("a b", -1);
    // The encoder must stop at the original three characters and not follow the text as it grows.
    // "a b" becomes "a%20b", which lands directly behind the untouched original.
    ASSERT_TRUE(url.AppendUrlEncoded(url));  // its own text, encoded onto its end
    EXPECT_EQ("a ba%20b", S(url));
    WStr decoded(u">");
    // The decoder accepts '+' for a space as well as percent codes, although the encoder writes a
    // space as %20.
    ASSERT_TRUE(decoded.AppendUrlDecoded(u"a+b%41", -1));
    EXPECT_EQ(std::u16string(u">a bA"), std::u16string(decoded.CStr()));

    // ToInt skips leading blanks, reads the sign and stops at the first character that is not a
    // digit. A null string gives 0, so 0 does not show whether there was a number.
    EXPECT_EQ(-42, Str::Create("  -42x", -1).ToInt());
    EXPECT_EQ(0, Str().ToInt());
}

// Lowercasing writes in place, so the shared block must be left first or upper would change too.
// The accented letter shows that the mapping goes beyond ASCII.
TEST_F(JUXString, MakeLowerUnsharesFirst) {
    WStr upper(u"ABC \u00C9");
    WStr copy(upper);
    ASSERT_TRUE(copy.MakeLower());
    EXPECT_EQ(std::u16string(u"abc \u00E9"), std::u16string(copy.CStr()));
    EXPECT_EQ(std::u16string(u"ABC \u00C9"), std::u16string(upper.CStr()));
}

TEST_F(JUXString, CaseInsensitiveComparisons) {
    WStr s(u"Hello World");
    EXPECT_TRUE(s.EqualsNoCase(WStr(u"hELLO wORLD")));
    EXPECT_FALSE(s.EqualsNoCase(WStr(u"hello worl")));
    EXPECT_TRUE(s.EqualsNoCase(u"HELLO WORLD"));
    EXPECT_TRUE(Str::Create("Abc", -1).EqualsNoCase("aBC"));
    EXPECT_FALSE(Str::Create("Abc", -1).EqualsNoCase("aBCd"));
    EXPECT_TRUE(WStr().EqualsNoCase(WStr::EmptyString()));
    EXPECT_TRUE(s.StartsWithNoCase(u"hello"));
    EXPECT_FALSE(s.StartsWithNoCase(u"world"));
    // The static forms take the part first and the whole text second, while the member forms are
    // called on the whole text. Swapping the arguments makes the longer text the prefix, which
    // fails.
    EXPECT_TRUE(WStr::IsPrefixOfNoCase(WStr(u"HELLO"), s));
    EXPECT_FALSE(WStr::IsPrefixOfNoCase(s, WStr(u"HELLO")));
    EXPECT_TRUE(WStr::EndsWithNoCase(WStr(u"WORLD"), s));
    EXPECT_FALSE(WStr::EndsWithNoCase(WStr(u"hello"), s));
}

// Position and length carry the state between calls and must start as 0 and -1. Each token begins
// at position + length + 1, so the first is at 0. In "a,,b" the tokens lie at 0, 2 and 3, and the
// next start, 5, is past the end. An empty text still yields one empty token, and a trailing
// separator yields a last one.
TEST_F(JUXString, NextTokenWalksEveryTokenIncludingEmptyOnes) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"a,,b", {"a", "", "b"}},
        {"", {""}},
        {"a,", {"a", ""}},
        {",x;y", {"", "x", "y"}},
    };
    for (const Case& c : cases) {
        Str s = Str::Create(c.text, -1);
        Str token;
        int32_t position = 0, length = -1;
        std::vector<std::string> seen;
        // The last argument is a set of separators, not a sequence: ",x;y" is split at either
        // character.
        while (s.NextToken(token, position, length, ",;")) {
            seen.push_back(S(token));
            EXPECT_EQ(S(s.Mid(position, length)), S(token));
            // Bounds the loop, so a NextToken that stops advancing fails the test instead of
            // running forever.
            ASSERT_LT(seen.size(), 10u);
        }
        EXPECT_EQ(c.tokens, seen) << c.text;
    }
    WStr w(u"k=v");
    WStr token;
    int32_t position = 0, length = -1;
    ASSERT_TRUE(w.NextToken(token, position, length, u"="));
    EXPECT_EQ(std::u16string(u"k"), std::u16string(token.CStr()));
}

// Matches are taken from left to right without overlap, and the search goes on behind each match,
// so "aaaa" holds "aa" twice, not three times. Every string here starts with a second owner, whose
// text must stay the same.
TEST_F(JUXString, ReplaceRebuildsTheText) {
    struct Case {
        const char* text;
        const char* find;
        const char* replacement;
        const char* expected;
    };
    const Case cases[] = {
        {"a-b-c", "-", "+=", "a+=b+=c"}, {"aaaa", "aa", "b", "bb"},
        {"abc", "x", "y", "abc"},        {"abc", "", "y", "abc"},  // an empty find changes nothing
        {"abab", "ab", "", ""},
    };
    for (const Case& c : cases) {
        Str s = Str::Create(c.text, -1);
        Str other(s);
        ASSERT_TRUE(s.ReplaceText(c.find, -1, c.replacement, -1));
        EXPECT_EQ(c.expected, S(s));
        EXPECT_EQ(c.text, S(other));
    }
    WStr path(u"a\\b\\c");
    ASSERT_TRUE(path.Replace(WStr(u"\\"), WStr(u"/")));
    EXPECT_EQ(std::u16string(u"a/b/c"), std::u16string(path.CStr()));
    Str self = Str::Create("xyx", -1);
    // Both arguments point into the block being replaced: find is the leading "x", the replacement
    // is the "y" behind it. If the text were changed in place, the first replacement would turn
    // find itself into "y" and the last "x" would be missed.
    ASSERT_TRUE(self.ReplaceText(self.CStr(), 1, self.CStr() + 1, 1));  // find and replacement inside it
    EXPECT_EQ("yyy", S(self));
}

TEST_F(JUXString, PathJoinAcceptsItselfAsAnArgument) {
    WStr base(u"/home/ann/Vesku/");
    WStr joined;
    EXPECT_TRUE(joined.PathJoin(base, WStr(u"docs/../a.txt")));
    EXPECT_EQ(std::u16string(u"/home/ann/Vesku/a.txt"), std::u16string(joined.CStr()));
    // The target is also the base, so it must be read completely before the result is stored. The
    // ".." removes the last component, here "a.txt", whether or not it names a directory. Joining
    // two null paths returns false and leaves the target empty.
    EXPECT_TRUE(joined.PathJoin(joined, WStr(u"../b")));
    EXPECT_EQ(std::u16string(u"/home/ann/Vesku/b"), std::u16string(joined.CStr()));
    EXPECT_FALSE(joined.PathJoin(WStr(), WStr()));
    EXPECT_TRUE(joined.IsEmpty());
}

TEST_F(JUXString, FormatMeasuresGrowsAndWrites) {
    Str s;
    ASSERT_TRUE(s.Format("%s=%d", "answer", 42));
    EXPECT_EQ("answer=42", S(s));
    ASSERT_TRUE(s.AppendFormat(" (%llu bytes)", uint64_t{1} << 40));
    EXPECT_EQ("answer=42 (1099511627776 bytes)", S(s));
    std::string longText(100, 'x');
    ASSERT_TRUE(s.Format("[%s]", longText.c_str()));  // more than the block holds: grown once
    EXPECT_EQ("[" + longText + "]", S(s));
    // An empty result is a success, and it replaces the long text that was there.
    ASSERT_TRUE(s.Format("%s", ""));
    EXPECT_TRUE(s.IsEmpty());

    WStr w(u"n=");
    // In a wide format %S takes a narrow argument, which is read as UTF-8: the two bytes at its
    // end become one wide character. %s takes a wide one, as FormatThroughList's caller uses it.
    ASSERT_TRUE(w.AppendFormat(u"%u/%S", 7u, "utf8 \xC3\xA9"));
    EXPECT_EQ(std::u16string(u"n=7/utf8 \u00e9"), std::u16string(w.CStr()));
    ASSERT_TRUE(w.FormatUnchecked(u"%d items", 3));
    EXPECT_EQ(std::u16string(u"3 items"), std::u16string(w.CStr()));
}

// The arguments point into the target. "abc" gives "abc|bc", which fits the 16-block, so writing
// straight into it would overwrite the text still being read. The long text has 30 characters and
// its result 60, more than its 32-block holds, so there the old block must outlive the formatting.
TEST_F(JUXString, FormatMayReadItsOwnText) {
    for (bool grow : {false, true}) {
        Str s = Str::Create(grow ? "a text that will not fit twice" : "abc", -1);
        ASSERT_TRUE(s.Format("%s|%s", s.CStr(), s.CStr() + 1));
        std::string t = grow ? "a text that will not fit twice" : "abc";
        EXPECT_EQ(t + "|" + t.substr(1), S(s));
        // The argument ends at the very terminator where the append begins. Once '+' is written
        // over it, %s would no longer find the old end, so the output cannot go straight to its
        // place.
        ASSERT_TRUE(s.AppendFormat("+%s", s.CStr()));
        EXPECT_EQ(t + "|" + t.substr(1) + "+" + t + "|" + t.substr(1), S(s));
    }
}

// Turns a variable argument list into the va_list that AppendFormatV takes. A va_list that has
// been read through cannot be read again, so each pass needs its own copy. The result is kept in
// ok so that va_end runs before the return.
bool FormatThroughList(WStr& out, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = out.AppendFormatV(format, args);  // the list is read twice: measure, then write
    va_end(args);
    return ok;
}

TEST_F(JUXString, FormatVReadsTheListForBothPasses) {
    WStr shared(u"x");
    // Starting as a second owner means out has no block of its own to write into, so the text is
    // measured before it is written.
    WStr out(shared);
    ASSERT_TRUE(FormatThroughList(out, u"%d-%s", 12, u"a wide argument longer than the block"));
    EXPECT_EQ(std::u16string(u"x12-a wide argument longer than the block"), std::u16string(out.CStr()));
}

TEST_F(JUXString, FormatFailuresFollowTheAssignAndAppendRules) {
    Str assigned = Letters(3);
    Str appended = Letters(3);
    Heap::FailAll(true);
    EXPECT_FALSE(assigned.Format("%s", "a text longer than sixteen characters"));
    EXPECT_EQ(0, assigned.GetCapacity());
    EXPECT_FALSE(appended.AppendFormat("%s", "a text longer than sixteen characters"));
    EXPECT_EQ("abc", S(appended));
}

// ---- Allocation failures ----

TEST_F(JUXString, CreateAndUnshareFailuresYieldNull) {
    Heap::FailAll(true);
    EXPECT_EQ(0, Str::Create("abc", -1).GetCapacity());
    EXPECT_EQ(0, Str::Allocate(10).GetCapacity());
    // The heap has to work again here, since the two strings below need a real block before a
    // single request is made to fail.
    Heap::FailAll(false);

    Str original = Letters(5);
    Str shared(original);
    Heap::FailNth(1);
    // A failed unshare returns false and changes nothing, so the caller must check the result: the
    // block is still shared and must not be written to.
    EXPECT_FALSE(shared.PrepareWrite(10, true));
    EXPECT_TRUE(shared.SharesBlockWith(original)) << "the string keeps its block";
}

TEST_F(JUXString, AppendFailuresKeepTheOldContent) {
    struct Case {
        const char* name;
        bool shared;
        int length;  // 15 fills a 16-block, so any append must grow
    };
    const Case cases[] = {{"unshared, growing", false, 15}, {"shared", true, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Str s = Letters(c.length);
        Str other;
        if (c.shared) other = s;
        std::string before = S(s);
        // The tail is made while the heap still works, so Append fails on its own allocation and
        // not for lack of a source.
        Str tail = Letters(3);
        Heap::FailAll(true);
        EXPECT_FALSE(s.AppendText("0123456789", -1));
        EXPECT_FALSE(s.AppendChar('x'));
        EXPECT_FALSE(s.Append(tail));
        EXPECT_FALSE(s.Insert(0, "y", 1));
        Heap::FailAll(false);
        EXPECT_EQ(before, S(s));
        // S goes by the stored length, so this compares the terminator separately: a failed append
        // must not leave the text ending elsewhere.
        EXPECT_EQ(before.size(), std::strlen(s.CStr())) << "terminated at the old length";
    }
}

// A failed assignment does not fall back to the old text: the string ends up null. With a shared
// block only this string's hold is dropped, so other keeps its text and becomes the single owner.
TEST_F(JUXString, AssignFailuresLeaveTheStringEmpty) {
    Str s = Letters(3);
    Heap::FailAll(true);
    EXPECT_FALSE(s.AssignText("a text longer than sixteen", -1));
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(0, s.GetCapacity()) << "the block is released";
    Heap::FailAll(false);

    Str shared = Letters(10);
    Str other(shared);
    Heap::FailAll(true);
    EXPECT_FALSE(shared.AssignText(shared.CStr() + 2, 3));
    EXPECT_EQ(0, shared.GetCapacity());
    EXPECT_EQ("abcdefghij", S(other));
    EXPECT_EQ(1, other.GetOwnerCount());
}

TEST_F(JUXString, ReserveFailureLeavesTheBlockAsItWas) {
    Str s = Letters(10);
    Heap::FailAll(true);
    EXPECT_FALSE(s.Reserve(100));
    EXPECT_EQ(16, s.GetCapacity());
    EXPECT_EQ("abcdefghij", S(s));
}

// GetBuffer differs from Reserve on failure: it returns null and also releases the block, so the
// old ten letters are lost. The live count of 0 confirms that the block was returned to the heap.
TEST_F(JUXString, GetBufferFailureEmptiesTheString) {
    Str s = Letters(10);
    Heap::FailAll(true);
    EXPECT_EQ(nullptr, s.GetBuffer(100));
    EXPECT_EQ(0, s.GetCapacity());
    Heap::FailAll(false);
    EXPECT_EQ(0, Heap::ledger.Live());
}

// Shortening a shared string needs a block of its own, so even Delete and Truncate can fail for
// lack of memory. TrimRight has nothing to remove here, so its false means unchanged.
TEST_F(JUXString, DeleteAndTruncateFailuresKeepTheContent) {
    Str s = Letters(6);
    Str other(s);
    Heap::FailAll(true);
    EXPECT_FALSE(s.Delete(1, 2));
    EXPECT_FALSE(s.Truncate(3));
    EXPECT_FALSE(s.TrimRight());
    EXPECT_EQ("abcdef", S(s));
    EXPECT_TRUE(s.SharesBlockWith(other));
}

// Sizes must be checked in 64 bits before they are narrowed. INT32_MAX - 8 is 2147483639; with a
// terminator and rounding to 16 it becomes 2147483648, one more than a 32-bit capacity can hold.
// 2^40 has only zeros in its low 32 bits and would look like 0 if cut. The request count shows
// that the heap was not asked.
TEST_F(JUXString, RequestsNearTwoToThe31FailBeforeReachingTheHeap) {
    Str s = Letters(5);
    int64_t requests = Heap::ledger.Requests();
    const int64_t huge[] = {INT32_MAX, int64_t{INT32_MAX} - 1, int64_t{INT32_MAX} - 8, int64_t{1} << 31,
                            int64_t{1} << 40};
    for (int64_t n : huge) {
        EXPECT_EQ(0, Str::Create(nullptr, n).GetCapacity()) << n;
        EXPECT_EQ(0, Str::Allocate(n).GetCapacity()) << n;
        EXPECT_FALSE(s.Reserve(n)) << n;
        // The counts are refused before the text is read: a one-character source is enough.
        EXPECT_FALSE(s.AppendText("x", n)) << n;
        EXPECT_FALSE(s.Insert(0, "x", n)) << n;
    }
    EXPECT_FALSE(s.AppendText("x", -7)) << "a negative count other than -1 is refused";
    EXPECT_EQ(requests, Heap::ledger.Requests());
    EXPECT_EQ("abcde", S(s));
    Str shared(s);
    EXPECT_FALSE(shared.PrepareWrite(int64_t{INT32_MAX}, true));
    EXPECT_TRUE(shared.SharesBlockWith(s));
    EXPECT_EQ(requests, Heap::ledger.Requests());
}

// ---- Secure flavours ----

struct FreedBlocks {
    // Static tallies, because the heap functions are passed as plain function pointers and have no
    // object to count into.
    static inline int freed = 0;
    static inline int dirty = 0;
};

// Looks at every block as the locked heap releases it: the whole block, slack included, must read as zero.
BOOL FreeCheckingWipe(HANDLE heap, DWORD flags, LPVOID block) {
    // The size must be asked for and the bytes read before HeapFree, since the block is no longer
    // valid afterwards.
    SIZE_T size = HeapSize(heap, 0, block);
    const BYTE* bytes = static_cast<const BYTE*>(block);
    bool zero = true;
    for (SIZE_T i = 0; i < size; ++i) zero = zero && bytes[i] == 0;
    ++FreedBlocks::freed;
    if (!zero) ++FreedBlocks::dirty;
    return HeapFree(heap, flags, block);
}

TEST(JUXSecureString, FreedBlocksAreWiped) {
    // Only the free function is replaced; the other entries are the system's own. The table is
    // static so that it stays valid while the locked heap uses it.
    static const JUXLockedHeapBackend backend = {&HeapCreate,       &HeapAlloc,   &HeapSize,
                                                 &FreeCheckingWipe, &VirtualLock, &HeapReAlloc};
    const JUXLockedHeapBackend* previous = CJUXLockedHeap::SetBackendForTesting(&backend);
    ASSERT_TRUE(CJUXLockedHeap::Init());
    {
        // The inner scope destroys the strings while the checking function is still installed, so
        // their blocks are counted before the totals are compared.
        TJUXSecureStringA secret = TJUXSecureStringA::Create("correct horse", -1);
        TJUXSecureStringA copy(secret);
        ASSERT_TRUE(copy.AppendText(" battery staple and some more words", -1));  // unshares, then grows
        EXPECT_EQ(std::string("correct horse battery staple and some more words"), copy.CStr());
        TJUXSecureStringA utf8 = TJUXSecureStringA::FromWideUtf8(u"p\u00e4ssword");
        EXPECT_EQ(std::string("p\xC3\xA4ssword"), utf8.CStr());
        TJUXSecureStringW wide(u"token");
        // An explicit Reset has to wipe as well, not only the destructor.
        wide.Reset();
    }
    // A lower bound: secret, copy, utf8 and wide each own at least one block, and growing or
    // converting may free more.
    EXPECT_GE(FreedBlocks::freed, 4);
    EXPECT_EQ(0, FreedBlocks::dirty);
    CJUXLockedHeap::SetBackendForTesting(previous);
}

// ---- Threads ----

TEST(JUXStringConcurrent, CopiesReleasedOnSeveralThreadsFreeTheBlockOnce) {
    for (int round = 0; round < 20; ++round) {
        TJUXStringA original("shared between threads");
        // Together with original the block now has nine owners, and eight after the Release below.
        // Each thread then adds one and drops one on a string of its own, so the only thing the
        // threads contend for is the block's owner count.
        std::vector<TJUXStringA> copies(8, original);
        original.Release();
        std::vector<std::thread> threads;
        for (TJUXStringA& copy : copies) {
            threads.emplace_back([&copy] {
                TJUXStringA mine(copy);
                // The block must survive this release because mine still holds it; the text is
                // read only afterwards.
                copy.Release();
                EXPECT_EQ(std::string("shared between threads"), mine.CStr());
                mine.AppendChar('!');  // the first write unshares on this thread
            });
        }
        // Each thread holds a reference into copies, so all must be joined before the vector is
        // destroyed at the end of the round. A std::thread destroyed while still joinable would
        // also end the process.
        for (std::thread& t : threads) t.join();
    }
}

}  // namespace
