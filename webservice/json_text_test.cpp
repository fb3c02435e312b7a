/*
 * Pins down the JSON text functions by exact output: masking, writing, parsing, wiping, and
 * putting a secret into a body. Most cases build a value, by hand or through ParseJsonText, run
 * one function on it and compare the resulting text byte for byte, so a changed library setting
 * shows up as a failed comparison. The secret cases also need WebServiceSecretHeapReady() to have
 * succeeded first, because WriteJsonBodyWithSecret refuses to build anything without it.
 */
#include "webservice/json_text.h"

#include <gtest/gtest.h>

#include <string>

#include "webservice/json_records.h"

namespace {

TEST(JsonText, SecretMembersAreMaskedAtAnyDepth) {
    // The array under "password" checks that a secret member is replaced whole, whatever its type;
    // "authcode" stays because names are compared with case.
    const std::string text =
        "{\"AuthCode\":\"a1\",\"Inner\":{\"DataKey\":\"k\",\"List\":[{\"Password\":\"p\"},{\"password\":[1]}]},"
        "\"Name\":\"kept\",\"authcode\":\"other spelling kept\"}";
    Json::Value value;
    ASSERT_TRUE(ParseJsonText(text.data(), text.size(), value));
    MaskSecretMembers(value);
    EXPECT_STREQ(WriteJsonBody(value).CStr(),
                 "{\"AuthCode\":\"{...}\",\"Inner\":{\"DataKey\":\"{...}\",\"List\":[{\"Password\":\"{...}\"},"
                 "{\"password\":\"{...}\"}]},\"Name\":\"kept\",\"authcode\":\"other spelling kept\"}\n");
}

TEST(JsonText, NullAndScalarsWriteAsThemselves) {
    EXPECT_STREQ(WriteJsonBody(Json::Value()).CStr(), "null\n");
    EXPECT_STREQ(WriteJsonBody(Json::Value(Json::arrayValue)).CStr(), "[]\n");
    EXPECT_STREQ(WriteJsonBody(Json::Value(Json::objectValue)).CStr(), "{}\n");
}

TEST(JsonText, ParseTable) {
    struct Row {
        std::string text;
        bool ok;
    };
    // Extra text after the document and comments pass, while an empty text fails. The row with a
    // zero byte gives its length, 7, since a plain literal would end after the colon.
    const Row rows[] = {
        {"{}", true},
        {"{} trailing", true},
        {"/* c */ {\"a\":1}", true},
        {"", false},
        {"{", false},
        {"{'a':1}", false},
        {"NaN", false},
        {std::string("{\"a\":\0}", 7), false},
        {"\xef\xbb\xbf{}", true},
    };
    for (const Row& row : rows) {
        Json::Value value;
        EXPECT_EQ(ParseJsonText(row.text.data(), row.text.size(), value), row.ok) << row.text;
    }
}

TEST(JsonText, WipeZeroesEveryStringAtAnyDepthAndKeepsTheShape) {
    Json::Value value;
    const std::string text = "{\"DataKey\":\"K3Y\",\"List\":[\"ab\",{\"AuthCode\":\"c0de\"}],\"N\":5}";
    ASSERT_TRUE(ParseJsonText(text.data(), text.size(), value));
    WipeJsonStrings(value);
    // Comparing with three zero bytes checks the length as well as the content; an emptied string
    // would fail here.
    EXPECT_EQ(value["DataKey"].asString(), std::string(3, '\0'));
    EXPECT_EQ(value["List"][0].asString(), std::string(2, '\0'));
    EXPECT_EQ(value["List"][1]["AuthCode"].asString(), std::string(4, '\0'));
    EXPECT_EQ(value["N"].asInt(), 5);
}

}  // namespace

namespace {

TEST(JsonText, ASecretIsWrittenWhereItsPlaceholderStandsAndReadsBackAsItself) {
    ASSERT_TRUE(WebServiceSecretHeapReady());  // secure strings hold nothing before it
    struct Row {
        std::string secret;
        std::string expected;  // the member as written
    };
    const Row rows[] = {
        {"pw", "\"pw\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {std::string("t\tn\n\x01", 5), "\"t\\u0009n\\u000a\\u0001\""},
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
        {"", "\"\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        Json::Value value;
        value["Email"] = "a@b";
        value["Password"] = kFSJsonSecretPlaceholder;
        value["Subscribe"] = true;
        TJUXSecureStringA body;
        ASSERT_TRUE(WriteJsonBodyWithSecret(value, TJUXSecureStringA(row.secret.data(), row.secret.size()), body));
        EXPECT_EQ(std::string(body.CStr(), body.GetLength()),
                  "{\"Email\":\"a@b\",\"Password\":" + row.expected + ",\"Subscribe\":true}\n");
        Json::Value parsed;
        ASSERT_TRUE(ParseJsonText(body.CStr(), static_cast<size_t>(body.GetLength()), parsed));
        EXPECT_EQ(parsed["Password"].asString(), row.secret);
    }
}

TEST(JsonText, ABodyWithoutItsPlaceholderOrWithTwoIsNotMade) {
    ASSERT_TRUE(WebServiceSecretHeapReady());
    Json::Value none;
    none["Password"] = "plain";
    Json::Value two;
    two["a"] = kFSJsonSecretPlaceholder;
    two["b"] = kFSJsonSecretPlaceholder;
    // The first value fails because the placeholder is not found, the second because a further
    // search finds it again. The earlier content of the body must be gone in both cases.
    for (const Json::Value* value : {&none, &two}) {
        TJUXSecureStringA body("left over");
        EXPECT_FALSE(WriteJsonBodyWithSecret(*value, TJUXSecureStringA("pw"), body));
        EXPECT_EQ(body.GetLength(), 0);
    }
}

}  // namespace
