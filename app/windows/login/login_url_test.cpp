/*
 * Tests the login address rules: parsing the service's base address, the whitelist, the reading of
 * a result page, query decoding and the masking in the log. Most tests are tables: Rules() turns a
 * base text into rules, Served() describes an answer that passes, and a row then changes one
 * point. The values handed to ProcessLoginUrl often hold an old host id beforehand, so that
 * clearing can be told from leaving alone. No browser or server takes part, since the calls depend
 * on their arguments; the last test also captures the log.
 */
#include "app/windows/login/login_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/capture_log.h"

namespace vesku::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

LoginUrlRules Rules(const char* base = "base.test", bool development = false) {
    LoginUrlRules rules;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failed parse the base host stays empty, and the whitelist admits no service page for
    // an empty host, so the test that follows fails as well.
    EXPECT_TRUE(ParseLoginServiceBase(base, &rules.base));
    rules.allowDevelopmentHost = development;
    return rules;
}

// The defaults meet every condition for an answer from the service under Rules(): main frame,
// verified, 200, https, base.test, 443. A test that changes one argument therefore knows which
// condition caused the refusal.
LoginServedBy Served(const char* host = "base.test", int status = 200, uint16_t port = 443, bool verified = true) {
    LoginServedBy served;
    served.mainFrame = true;
    served.status = status;
    served.scheme = "https";
    served.host = host;
    served.port = port;
    served.verified = verified;
    return served;
}

// A std::string must not be built from a null pointer, so a null CStr() counts as empty text.
std::string Text(const TJUXSecureStringA& s) { return std::string(s.CStr() != nullptr ? s.CStr() : ""); }

TEST(LoginServiceBase, TakesHostAndPortWithOrWithoutScheme) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
        const char* shown;
    } cases[] = {
        {"base.test", true, "base.test", 443, "base.test"},
        {"Base.Test:8443", true, "base.test", 8443, "Base.Test:8443"},
        {"https://127.0.0.1:9000/", true, "127.0.0.1", 9000, "127.0.0.1:9000"},
        {"", false, "", 0, ""},
        {"user@base.test", false, "", 0, ""},
        {"ba se.test", false, "", 0, ""},
        {"base.test:84L3", false, "", 0, ""},
        {"[::1]:8443", true, "::1", 8443, "[::1]:8443"},
    };
    for (const Case& c : cases) {
        LoginServiceBase base;
        EXPECT_EQ(c.ok, ParseLoginServiceBase(c.text, &base)) << c.text;
        // The other columns of a refused row are only fillers. The parser writes the base after
        // all its checks, so a refused one still has port 443, not the row's 0.
        if (!c.ok) continue;
        EXPECT_EQ(c.host, base.host) << c.text;
        EXPECT_EQ(c.port, base.port) << c.text;
        EXPECT_EQ(c.shown, base.text) << c.text;
    }
}

// Which addresses may be shown, from either source; a refused one ends the sign-in as a failure.
TEST(LoginUrl, WhitelistAdmitsOnlySecurePagesOfTheServiceAndTheCaptchaPath) {
    // Rows worth knowing before changing the rules: port 444 passes because the whitelist compares
    // hosts, not ports. "evil-base.test" fails because the character before "base.test" must be a
    // dot. In "evil.test#.base.test" the parsed host ends in ".base.test", but the authority cut
    // at "#" is "evil.test", and the two must be equal. "/recaptcha" without its final slash
    // misses the required path prefix.
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"about:blank", true},
        {"https://base.test/host/login.ashx?x=1", true},
        {"https://BASE.test/anything", true},
        {"https://login.base.test/", true},
        {"https://a.b.base.test:444/x", true},
        {"http://base.test/host/login.ashx", false},
        {"HTTP://base.test/", false},
        {"data:text/html,<form>", false},
        {"javascript:alert(1)", false},
        {"about:srcdoc", false},
        {"https://evil-base.test/", false},
        {"https://base.test.evil.test/", false},
        {"https://foreign.test/", false},
        {"https://base.test@evil.test/", false},
        {"https://evil.test\\@base.test/", false},
        {"https://evil.test\\.base.test/", false},
        {"https:// base.test/", false},
        {"https://[::1/", false},
        {"https://base.test:99999/", false},
        // Read as a browser reads them: the host ends at "#", and a port is digits only.
        {"https://evil.test#.base.test/", false},
        {"https://evil.test#.base.test", false},
        {"https://base.test:443/x", true},
        {"https://base.test:443#x", true},
        {"https://base.test:44x3/", false},
        {"https://base.test:443evil.test/", false},
        {"https://[::1]evil.base.test/", false},
        {"https:///path", false},
        {"https://captcha.vesku.example/recaptcha/api.js", true},
        {"https://www.captcha.vesku.example/ReCaptcha/x", true},
        {"https://captcha.vesku.example/other", false},
        {"https://captcha.vesku.example/recaptcha", false},
        {"https://evilcaptcha.vesku.example/recaptcha/x", false},
        {"https://dev-login.vesku.example/errors/errorpage.aspx?id=1", false},
    };
    const LoginUrlRules rules = Rules();
    for (const Case& c : cases) {
        EXPECT_EQ(c.allowed, IsLoginUrlAllowed(c.url, rules)) << c.url;
        // The whitelist is checked before the source is looked at, so both sources must give the
        // same verdict.
        for (LoginUrlSource source : {LoginUrlSource::kBeforeNavigation, LoginUrlSource::kDownloadComplete}) {
            LoginResultValues values;
            values.hostId = "stale";
            const LoginServedBy served = Served();
            const LoginUrlDecision decision = ProcessLoginUrl(c.url, source, &served, rules, &values);
            // Holds only while no allowed row is the result address or carries "juxerrorticket",
            // as those end the sign-in on allowed pages too. Keep such addresses out of this
            // table.
            EXPECT_EQ(!c.allowed, decision.taken) << c.url;
            if (!c.allowed) {
                EXPECT_EQ(LoginUrlOutcome::kNotAllowed, decision.outcome) << c.url;
                EXPECT_EQ("", values.hostId) << c.url;
            }
        }
    }
}

// Repeats the same refused address to show that no call leaves a trace that would admit the host,
// or a subdomain of it, later.
TEST(LoginUrl, ForeignHostIsNeverPromotedToTrusted) {
    const LoginUrlRules rules = Rules();
    LoginResultValues values;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(
            ProcessLoginUrl("https://foreign.test/page", LoginUrlSource::kBeforeNavigation, nullptr, rules, &values)
                .taken);
    }
    EXPECT_FALSE(IsLoginUrlAllowed("https://sub.foreign.test/", rules));
}

TEST(LoginUrl, DevelopmentHostOnlyWhileFailuresAreForced) {
    const char* url = "https://dev-login.vesku.example/errors/errorpage.aspx?juxerrorticket=d67821";
    EXPECT_FALSE(IsLoginUrlAllowed(url, Rules()));
    const LoginUrlRules forced = Rules("base.test", true);
    EXPECT_TRUE(IsLoginUrlAllowed(url, forced));
    LoginResultValues values;
    // A null servedBy is enough here: only the result address asks who answered, while an error
    // ticket is taken from any allowed page.
    const LoginUrlDecision decision = ProcessLoginUrl(url, LoginUrlSource::kDownloadComplete, nullptr, forced, &values);
    EXPECT_EQ(LoginUrlOutcome::kErrorTicket, decision.outcome);
    EXPECT_EQ("d67821", values.statusCode);
}

TEST(LoginUrl, ResultIsReadOnlyFromAPageTheServiceServed) {
    // The address stays the same for every row, so only the source and the answering server decide
    // the outcome. The code is written "a%2Bb" because a bare "+" would be decoded to a blank.
    const std::string result =
        "https://base.test/host/loginresult.aspx?hostid=4711&authcode=a%2Bb&useremail=ann%40mail.test&statuscode=0";
    const LoginUrlRules rules = Rules();
    // The "request" row carries a perfect answer and is still not taken, because the source is
    // tested before servedBy. The "subdomain" row shows that a host good enough for the whitelist
    // is not good enough for a result, which needs the exact host.
    struct Case {
        const char* name;
        LoginUrlSource source;
        LoginServedBy served;
        bool taken;
        LoginUrlOutcome outcome;
    } cases[] = {
        {"request", LoginUrlSource::kBeforeNavigation, Served(), false, LoginUrlOutcome::kContinue},
        {"served 200", LoginUrlSource::kDownloadComplete, Served(), true, LoginUrlOutcome::kResult},
        {"served 204", LoginUrlSource::kDownloadComplete, Served("base.test", 204), true, LoginUrlOutcome::kResult},
        {"foreign host", LoginUrlSource::kDownloadComplete, Served("foreign.test"), true,
         LoginUrlOutcome::kUntrustedResult},
        {"subdomain", LoginUrlSource::kDownloadComplete, Served("login.base.test"), true,
         LoginUrlOutcome::kUntrustedResult},
        {"404", LoginUrlSource::kDownloadComplete, Served("base.test", 404), true, LoginUrlOutcome::kUntrustedResult},
        {"302", LoginUrlSource::kDownloadComplete, Served("base.test", 302), true, LoginUrlOutcome::kUntrustedResult},
        {"other port", LoginUrlSource::kDownloadComplete, Served("base.test", 200, 8443), true,
         LoginUrlOutcome::kUntrustedResult},
        {"unverified", LoginUrlSource::kDownloadComplete, Served("base.test", 200, 443, false), true,
         LoginUrlOutcome::kUntrustedResult},
    };
    for (Case c : cases) {
        LoginResultValues values;
        // Tells three endings apart: a result overwrites it with "4711", an untrusted result
        // clears it, and a mere request leaves it.
        values.hostId = "before";
        const LoginUrlDecision decision = ProcessLoginUrl(result, c.source, &c.served, rules, &values);
        EXPECT_EQ(c.taken, decision.taken) << c.name;
        EXPECT_EQ(c.outcome, decision.outcome) << c.name;
        if (c.outcome == LoginUrlOutcome::kResult) {
            EXPECT_EQ("4711", values.hostId);
            EXPECT_EQ("a+b", Text(values.authCode));
            EXPECT_EQ("ann@mail.test", values.userEmail);
            EXPECT_EQ("0", values.statusCode);
        } else if (c.taken) {
            EXPECT_EQ("", values.hostId) << c.name;
            EXPECT_EQ("", Text(values.authCode)) << c.name;
        } else {
            EXPECT_EQ("before", values.hostId) << c.name;
        }
    }
    // Not from a sub-frame, nor without knowing who answered.
    LoginServedBy frame = Served();
    frame.mainFrame = false;
    LoginResultValues values;
    EXPECT_EQ(LoginUrlOutcome::kUntrustedResult,
              ProcessLoginUrl(result, LoginUrlSource::kDownloadComplete, &frame, rules, &values).outcome);
    // A missing servedBy must count as not served by the service, not be dereferenced.
    EXPECT_EQ(LoginUrlOutcome::kUntrustedResult,
              ProcessLoginUrl(result, LoginUrlSource::kDownloadComplete, nullptr, rules, &values).outcome);
}

// The path is compared without regard to case, but as a whole. The address without a port connects
// to 443, not 8443, so it is no result address although its host is on the whitelist. An untrusted
// result would also be taken, so "not taken" proves that the address itself did not match.
TEST(LoginUrl, ResultAddressNeedsTheExactPathAndPort) {
    const LoginUrlRules rules = Rules("127.0.0.1:8443");
    LoginServedBy served = Served("127.0.0.1", 200, 8443);
    LoginResultValues values;
    EXPECT_EQ(LoginUrlOutcome::kResult, ProcessLoginUrl("https://127.0.0.1:8443/HOST/LoginResult.aspx?hostid=1",
                                                        LoginUrlSource::kDownloadComplete, &served, rules, &values)
                                            .outcome);
    EXPECT_EQ("1", values.hostId);
    // Same host, another path or port: an ordinary page of the service.
    for (const char* url : {"https://127.0.0.1:8443/host/loginresult.aspxx?hostid=1",
                            "https://127.0.0.1:8443/x/host/loginresult.aspx?hostid=1",
                            "https://127.0.0.1/host/loginresult.aspx?hostid=1"}) {
        EXPECT_FALSE(ProcessLoginUrl(url, LoginUrlSource::kDownloadComplete, &served, rules, &values).taken) << url;
    }
}

TEST(LoginUrl, ResultWithoutQueryIsTakenWithoutValues) {
    const LoginUrlRules rules = Rules();
    const LoginServedBy served = Served();
    LoginResultValues values;
    // The old values are cleared before the query is looked for, so a result page without one
    // cannot pass on an earlier host id.
    values.hostId = "old";
    const LoginUrlDecision decision = ProcessLoginUrl("https://base.test/host/loginresult.aspx",
                                                      LoginUrlSource::kDownloadComplete, &served, rules, &values);
    EXPECT_TRUE(decision.taken);
    EXPECT_EQ(LoginUrlOutcome::kResult, decision.outcome);
    EXPECT_EQ("", values.hostId);
    EXPECT_EQ("", Text(values.authCode));
}

// The ticket replaces the status code after all values are cleared, and its name is matched
// without regard to case.
TEST(LoginUrl, ErrorTicketEndsTheSignInFromEitherSource) {
    const LoginUrlRules rules = Rules();
    for (LoginUrlSource source : {LoginUrlSource::kBeforeNavigation, LoginUrlSource::kDownloadComplete}) {
        LoginResultValues values;
        values.hostId = "x";
        const LoginUrlDecision decision =
            ProcessLoginUrl("https://base.test/errors/e.aspx?a=1&JuxErrorTicket=T-9", source, nullptr, rules, &values);
        EXPECT_TRUE(decision.taken);
        EXPECT_EQ(LoginUrlOutcome::kErrorTicket, decision.outcome);
        EXPECT_EQ("T-9", values.statusCode);
        EXPECT_EQ("", values.hostId);
    }
    LoginResultValues values;
    // The searched text includes the "=", so a longer name that merely starts with
    // "juxerrorticket" does not match.
    EXPECT_FALSE(ProcessLoginUrl("https://base.test/page?juxerrorticketx=1", LoginUrlSource::kDownloadComplete, nullptr,
                                 rules, &values)
                     .taken);
    // An empty address returns before the whitelist, which would otherwise refuse it and end the
    // sign-in.
    EXPECT_FALSE(ProcessLoginUrl("", LoginUrlSource::kDownloadComplete, nullptr, rules, &values).taken);
}

TEST(LoginUrl, QueryParametersAreFoundAndDecodedAsTheServiceWritesThem) {
    // Decoding works byte by byte: "%E2%82%AC%2b" becomes the three bytes of the euro sign and
    // "+". A "%" without two hex digits after it stays as it is, as in "100%" and "%zz". "xa=1"
    // does not answer to "a", because the name must directly follow "?" or "&".
    struct Case {
        const char* url;
        const char* name;
        const char* value;
        bool found;
    } cases[] = {
        {"https://h/p?hostid=1&x=2&hostid=3", "hostid", "3", true},  // "&name=" before "?name="
        {"https://h/p?HostId=7", "hostid", "7", true},
        {"https://h/p?a=b+c", "a", "b c", true},
        {"https://h/p?a=%E2%82%AC%2b", "a", "\xE2\x82\xAC+", true},
        {"https://h/p?a=100%", "a", "100%", true},
        {"https://h/p?a=%zz", "a", "%zz", true},
        {"https://h/p?a=", "a", "", true},
        {"https://h/p?a=1#&b=2", "b", "", false},
        {"https://h/p?xa=1", "a", "", false},
        {"https://h/p&a=1", "a", "", false},
        {"https://h/p", "a", "", false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so a call that never sets it fails.
        bool found = !c.found;
        EXPECT_EQ(c.value, GetLoginUrlParameter(c.url, c.name, &found)) << c.url;
        EXPECT_EQ(c.found, found) << c.url;
    }
    TJUXSecureStringA secret;
    // The secure overload has its own decoding sink, so it is checked separately.
    GetLoginUrlParameter("https://h/p?authcode=a%2Bb", "authcode", &secret);
    EXPECT_EQ("a+b", Text(secret));
}

TEST(LoginUrl, LoggedAddressesHideTheAuthCode) {
    EXPECT_EQ("https://h/r?hostid=1&authcode=***&useremail=a",
              RedactLoginUrl("https://h/r?hostid=1&authcode=S3cr%2Bt&useremail=a"));
    EXPECT_EQ("https://h/r?AuthCode=***#frag", RedactLoginUrl("https://h/r?AuthCode=x#frag"));
    EXPECT_EQ("https://h/authcode=x", RedactLoginUrl("https://h/authcode=x"));
    // The name must directly follow "?" or "&", just as in the parameter reader, so "myauthcode"
    // is left readable.
    EXPECT_EQ("https://h/r?myauthcode=x", RedactLoginUrl("https://h/r?myauthcode=x"));
    // A "?" inside the query starts a parameter the reader finds too.
    EXPECT_EQ("https://h/r?x=1?authcode=***&y", RedactLoginUrl("https://h/r?x=1?authcode=S3cret&y"));
    EXPECT_EQ("https://h/r?authcode=***&a?authcode=***", RedactLoginUrl("https://h/r?authcode=1&a?authcode=2"));
    // Whatever the reader finds in the logged text is the mask.
    for (const char* url : {"https://h/r?x=1?authcode=S3cret", "https://h/r??authcode=S", "https://h/r?&&authcode=S#x"}) {
        // Reads the masked address back with the real reader, so the test fails if reader and
        // masking ever disagree on where a value starts or ends.
        bool found = false;
        EXPECT_EQ("***", GetLoginUrlParameter(RedactLoginUrl(url), "authcode", &found)) << url;
        EXPECT_TRUE(found) << url;
    }

    vesku::test::CaptureLog log;
    const LoginUrlRules rules = Rules();
    const LoginServedBy served = Served();
    LoginResultValues values;
    ProcessLoginUrl("https://base.test/host/loginresult.aspx?hostid=1&authcode=TOPSECRET&useremail=a%40b",
                    LoginUrlSource::kDownloadComplete, &served, rules, &values);
    // Masking comes before the whitelist check, so a refused address is hidden in both lines it
    // logs.
    ProcessLoginUrl("http://evil.test/?authcode=TOPSECRET", LoginUrlSource::kBeforeNavigation, nullptr, rules, &values);
    const std::vector<std::string> lines = log.Messages();
    // One line for the result page and two for the refused address. ASSERT stops the test here, as
    // the indexes below need all three.
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ(
        "CLS URL in proc OnDownloadComplete: [https://base.test/host/loginresult.aspx?hostid=1&authcode=***"
        "&useremail=a%40b]",
        lines[0]);
    EXPECT_EQ("CLS URL: Is not on the whitelist: [http://evil.test/?authcode=***]", lines[2]);
    // Also covers the second line, which is not compared in full.
    for (const std::string& line : lines) EXPECT_THAT(line, Not(HasSubstr("TOPSECRET")));
}

}  // namespace
}  // namespace vesku::app
