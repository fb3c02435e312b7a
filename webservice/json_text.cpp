#include "webservice/json_text.h"

#include <string.h>

#include <memory>
#include <sstream>
#include <string_view>

#include "webservice/json_records.h"

namespace {

// Deep enough for every record the service sends, shallow enough that a hostile answer cannot
// exhaust the stack of the reader's recursion.
constexpr int kJsonStackLimit = 1000;

const Json::StreamWriterBuilder& BodyWriterBuilder() {
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        b["commentStyle"] = "None";
        b["enableYAMLCompatibility"] = false;
        b["dropNullPlaceholders"] = false;
        b["useSpecialFloats"] = false;
        b["emitUTF8"] = true;
        b["precision"] = 17;
        b["precisionType"] = "significant";
        return b;
    }();
    return builder;
}

const Json::CharReaderBuilder& BodyReaderBuilder() {
    static const Json::CharReaderBuilder builder = [] {
        Json::CharReaderBuilder b;
        b["collectComments"] = false;
        b["allowComments"] = true;
        b["allowTrailingCommas"] = true;
        b["strictRoot"] = false;
        b["allowDroppedNullPlaceholders"] = false;
        b["allowNumericKeys"] = false;
        b["allowSingleQuotes"] = false;
        b["stackLimit"] = kJsonStackLimit;
        b["failIfExtra"] = false;
        b["rejectDupKeys"] = false;
        b["allowSpecialFloats"] = false;
        b["skipBom"] = true;
        return b;
    }();
    return builder;
}

bool IsSecretMemberName(std::string_view name) {
    return name == "AuthCode" || name == "DataKey" || name == "Password" || name == "password";
}

}  // namespace

TJUXStringA WriteJsonBody(const Json::Value& value) {
    std::string text;
    try {
        std::unique_ptr<Json::StreamWriter> writer(BodyWriterBuilder().newStreamWriter());
        std::ostringstream out;
        writer->write(value, &out);
        text = out.str();
    } catch (...) {
        // Writing a value built by our own records does not fail; an allocation failure gives "null".
        text = "null";
    }
    text += '\n';
    return TJUXStringA(text.data(), static_cast<int64_t>(text.size()));
}

namespace {

// Appends `text` as the characters of a JSON string (without the quotes).
bool AppendJsonStringChars(TJUXSecureStringA& body, const TJUXSecureStringA& text) {
    static const char kHex[] = "0123456789abcdef";
    for (int32_t i = 0; i < text.GetLength(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text.CStr()[i]);
        bool appended = true;
        if (c == '"' || c == '\\') {
            const char escaped[2] = {'\\', static_cast<char>(c)};
            appended = body.AppendText(escaped, 2);
        } else if (c < 0x20) {
            const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            appended = body.AppendText(escaped, 6);
        } else {
            appended = body.AppendChar(static_cast<char>(c));
        }
        if (!appended) return false;
    }
    return true;
}

}  // namespace

bool WriteJsonBodyWithSecret(const Json::Value& value, const TJUXSecureStringA& secret, TJUXSecureStringA& body) {
    body.Reset();
    if (!WebServiceSecretHeapReady()) return false;
    // The body without the secret, and where the placeholder's string stands in it.
    const TJUXStringA frame = WriteJsonBody(value);
    Json::Value placeholder(kFSJsonSecretPlaceholder);
    TJUXStringA quoted = WriteJsonBody(placeholder);
    quoted = quoted.Mid(0, quoted.GetLength() - 1);  // without the final line break
    const int32_t at = frame.FindString(quoted);
    if (at < 0 || frame.Find(quoted.CStr(), quoted.GetLength(), at + 1) >= 0) return false;
    const int32_t after = at + quoted.GetLength();
    const bool built = body.AppendText(frame.CStr(), at + 1) && AppendJsonStringChars(body, secret) &&
                       body.AppendText(frame.CStr() + after - 1, frame.GetLength() - after + 1);
    if (!built) body.Reset();
    return built;
}

bool ParseJsonText(const char* text, size_t length, Json::Value& out) {
    out = Json::Value();
    if (text == nullptr) text = "";
    try {
        std::unique_ptr<Json::CharReader> reader(BodyReaderBuilder().newCharReader());
        Json::Value parsed;
        if (!reader->parse(text, text + length, &parsed, nullptr)) return false;
        out.swap(parsed);
        return true;
    } catch (...) {
        // The reader throws past its nesting bound and on allocation failure: both are a refusal.
        out = Json::Value();
        return false;
    }
}

void MaskSecretMembers(Json::Value& value) {
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            Json::Value& member = value[name];
            if (IsSecretMemberName(name)) {
                WipeJsonStrings(member);
                member = "{...}";
            } else {
                MaskSecretMembers(member);
            }
        }
    } else if (value.isArray()) {
        for (Json::Value& element : value) MaskSecretMembers(element);
    }
}

void WipeJsonStrings(Json::Value& value) {
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        // The bytes belong to the value, which was made writable by whoever holds it here.
        if (value.getString(&begin, &end) && end > begin) explicit_bzero(const_cast<char*>(begin), end - begin);
    } else if (value.isObject() || value.isArray()) {
        for (Json::Value& member : value) WipeJsonStrings(member);
    }
}
