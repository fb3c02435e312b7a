/*
 * Exercises the certificate store against real files in a temporary configuration folder, with
 * keys and certificates made for each test. The base fixture builds a three-level chain and puts
 * its CA in the user's "root" folder; tests then change files there, or in "ca" or a bundle, and
 * check what VerifyChain and FindBySubject make of it. The derived fixture adds an RSA key with a
 * self-signed certificate and follows it through Import, LookupPrivKey and Delete, and through the
 * conversion to and from the CryptoAPI blob. Expected log lines are compared too, since they show
 * at which step a call gave up.
 */
#include "runtime/openssl/cert_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/openssl/testdata/crypto_test_util.h"
#include "runtime/openssl/testdata/test_keys.h"
#include "runtime/openssl/testdata/test_pki.h"
#include "runtime/system/error.h"
#include "tests/support/capture_log.h"
#include "tests/support/environment_guard.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using vesku::test::MakePkiCert;
using vesku::test::MakePkiKey;
using vesku::test::PkiDer;

// One location and two names, so such a store visits certs/root and certs/ca.
constexpr DWORD kTrustStore = JUX_CERT_STORE_CURRENT_USER | JUX_CERT_STORE_ROOT | JUX_CERT_STORE_CA;

// A file that cannot be opened gives an empty vector, not a test failure.
std::vector<BYTE> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
}

// Creates the folders above the file, as nothing else makes "root" or "ca" for these tests. An
// existing file is overwritten in place and keeps its inode.
void WriteFileBytes(const std::string& path, const std::vector<BYTE>& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TJUXByteBuffer Buffer(const std::vector<BYTE>& bytes) {
    TJUXByteBuffer buffer;
    buffer.Append(static_cast<int64_t>(bytes.size()), bytes.data());
    return buffer;
}

// A CA, an intermediate under it and leaves under the intermediate; the CA sits in the user's "root"
// folder and the store trusts nothing of the machine's.
class CertStoreTest : public ::testing::Test {
protected:
    // Each certificate needs its issuer's certificate and key, hence the order. Only the CA is
    // written to disk: the intermediate has to come from the peer's list or from the "ca" folder,
    // which is what the chain tests vary.
    void SetUp() override {
        m_caKey = MakePkiKey();
        m_interKey = MakePkiKey();
        m_leafKey = MakePkiKey();
        m_ca = MakePkiCert("Vesku Test CA", m_caKey.get(), nullptr, nullptr, true, "", 1);
        m_inter = MakePkiCert("Vesku Test Intermediate", m_interKey.get(), m_ca.get(), m_caKey.get(), true, "", 2);
        m_leaf = MakePkiCert("svc.test", m_leafKey.get(), m_inter.get(), m_interKey.get(), false, "DNS:svc.test", 3);
        // The name need not be a thumbprint here: FindBySubject takes any *.der file, whereas
        // LookupPrivKey and Delete look for a name made from the thumbprint.
        WriteFileBytes(CJUXWindowsCertStore::FolderOf(JUX_CERT_LOCATION_CURRENT_USER, "root") + "/ca.der",
                       PkiDer(m_ca.get()));
    }

    // Passes a DER list, leaf first, to VerifyChain and returns its code. The built chain is
    // requested only when `out` is given; otherwise the store gets a null pointer for it.
    DWORD Verify(CJUXWindowsCertStore& store, std::vector<std::vector<BYTE>> chain, DWORD flags, const char* name,
                 std::vector<std::vector<BYTE>>* out = nullptr) {
        std::vector<TJUXByteBuffer> buffers;
        for (auto& der : chain) buffers.push_back(Buffer(der));
        TJUXByteBuffer* built = nullptr;
        DWORD builtCount = 0;
        DWORD result = store.VerifyChain(u"Peer", flags, buffers.data(), static_cast<DWORD>(buffers.size()),
                                         out != nullptr ? &built : nullptr, &builtCount, name);
        // The array comes from new[] and belongs to the caller, so it is copied to `out` and
        // released here. It stays null when no chain was asked for or none was returned.
        if (built != nullptr) {
            for (DWORD i = 0; i < builtCount; ++i) {
                out->emplace_back(built[i].GetData(), built[i].GetData() + built[i].GetLength());
            }
            delete[] built;
        }
        return result;
    }

    // Clears the system bundle, so the result cannot depend on which CAs the machine running the
    // test has installed.
    CJUXWindowsCertStore TrustStore() {
        CJUXWindowsCertStore store(kTrustStore);
        store.SetSystemTrust("", "");
        return store;
    }

    // Must be declared before m_env, whose initialiser reads its path. Members are destroyed in
    // reverse, so the environment guard ends while the folder still exists.
    vesku::test::TempDir m_dir;
    vesku::test::EnvironmentGuard m_env{{"XDG_CONFIG_HOME", m_dir.path().string()}};
    vesku::test::PkiKey m_caKey, m_interKey, m_leafKey;
    vesku::test::PkiCert m_ca, m_inter, m_leaf;
};

// Flags 0x3 ask for both the chain (0x1) and the server name (0x2).
TEST_F(CertStoreTest, TrustedChainVerifiesAndComesBackLeafFirst) {
    CJUXWindowsCertStore store = TrustStore();
    std::vector<std::vector<BYTE>> chain;
    EXPECT_EQ(Verify(store, {PkiDer(m_leaf.get()), PkiDer(m_inter.get())}, 0x3, "svc.test", &chain), 0u);
    // Two certificates go in and three come back: the store adds the CA from the "root" folder at
    // the end.
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0], PkiDer(m_leaf.get()));
    EXPECT_EQ(chain[1], PkiDer(m_inter.get()));
    EXPECT_EQ(chain[2], PkiDer(m_ca.get()));
}

TEST_F(CertStoreTest, IntermediateFromTheCaFolderCompletesALeafAlone) {
    CJUXWindowsCertStore store = TrustStore();
    // Without the intermediate there is no path from the leaf to the CA, although the CA itself is
    // in "root".
    EXPECT_EQ(Verify(store, {PkiDer(m_leaf.get())}, 0x3, "svc.test"), JUX_E_CERT_NOT_TRUSTED);
    WriteFileBytes(CJUXWindowsCertStore::FolderOf(JUX_CERT_LOCATION_CURRENT_USER, "ca") + "/inter.der",
                   PkiDer(m_inter.get()));
    // The same store object picks up the new file, so the "ca" folder is not fixed when the store
    // is constructed.
    EXPECT_EQ(Verify(store, {PkiDer(m_leaf.get())}, 0x3, "svc.test"), 0u);
}

// The peer sends its own root along. Being in the peer's list must not make it an anchor; only
// "root" and the bundle can do that.
TEST_F(CertStoreTest, UnknownRootIsNotTrustedAndEveryElementIsLogged) {
    auto otherKey = MakePkiKey();
    auto otherCa = MakePkiCert("Other CA", otherKey.get(), nullptr, nullptr, true, "", 9);
    auto leafKey = MakePkiKey();
    auto leaf = MakePkiCert("svc.test", leafKey.get(), otherCa.get(), otherKey.get(), false, "DNS:svc.test", 10);
    CJUXWindowsCertStore store = TrustStore();
    vesku::test::CaptureLog log;
    EXPECT_EQ(Verify(store, {PkiDer(leaf.get()), PkiDer(otherCa.get())}, 0x3, "svc.test"), JUX_E_CERT_NOT_TRUSTED);
    std::vector<std::string> messages = log.Messages();
    // One summary line plus one line for each of the two certificates.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_THAT(messages[0], HasSubstr("Chain verification failed, trust status: "));
    // Elements are listed from the root down, with the leaf as number 0. Serial numbers appear in
    // hex: 9 as 09 and the leaf's 10 as 0A.
    EXPECT_THAT(messages[1], HasSubstr("1: CN=Other CA, O=Vesku Test; S#=09; trust "));
    EXPECT_THAT(messages[2], HasSubstr("0: CN=svc.test, O=Vesku Test; S#=0A; trust "));
    for (const auto& line : log.Captured()) EXPECT_EQ(line.tag, "WinCertStore");
}

TEST_F(CertStoreTest, TrustedCertificateForAnotherNameIsANameMismatch) {
    CJUXWindowsCertStore store = TrustStore();
    const std::vector<std::vector<BYTE>> chain = {PkiDer(m_leaf.get()), PkiDer(m_inter.get())};
    // The chain itself is good, so this code shows that the name check is reported apart from
    // missing trust.
    EXPECT_EQ(Verify(store, chain, 0x3, "other.test"), JUX_E_CERT_NAME_MISMATCH);
    EXPECT_EQ(Verify(store, chain, 0x1, "other.test"), 0u) << "without 0x2 no name is checked";
}

// The trust built from the root folders and the system bundle is kept between verifications and built again
// after any change: at once while the files are fresh (their time stamps may not show a change made within
// the same tick), and only after a change once they are settled.
TEST_F(CertStoreTest, TrustFollowsChangesOfTheBundleAndTheRootFolder) {
    // Sets up two independent paths: viaRoot depends on the CA in the "root" folder, viaBundle on
    // the other CA in the bundle. Each can then be broken without touching the other.
    auto otherKey = MakePkiKey();
    auto otherCa = MakePkiCert("Other CA", otherKey.get(), nullptr, nullptr, true, "", 9);
    auto otherLeaf = MakePkiCert("svc.test", m_leafKey.get(), otherCa.get(), otherKey.get(), false, "DNS:svc.test", 10);
    const std::string bundle = (m_dir.path() / "bundle.pem").string();
    // The ASSERT inside leaves only this lambda, not the test. Mode "w" truncates the file in
    // place, so the inode stays the same and a change has to be noticed in another way.
    auto writeBundle = [&](X509* cert, const std::string& path) {
        FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        PEM_write_X509(file, cert);
        std::fclose(file);
    };
    CJUXWindowsCertStore store(kTrustStore);
    store.SetSystemTrust(bundle, "");
    const std::vector<std::vector<BYTE>> viaRoot = {PkiDer(m_leaf.get()), PkiDer(m_inter.get())};
    const std::vector<std::vector<BYTE>> viaBundle = {PkiDer(otherLeaf.get())};

    writeBundle(otherCa.get(), bundle);
    // This first verification builds the trust that the next steps must not reuse wrongly.
    EXPECT_EQ(Verify(store, viaBundle, 0x3, "svc.test"), 0u);
    writeBundle(m_inter.get(), bundle);  // in place, within the same tick as likely as not
    // The other CA has just left the bundle. A store still using the trust of the previous call
    // would return 0 here.
    EXPECT_EQ(Verify(store, viaBundle, 0x3, "svc.test"), JUX_E_CERT_NOT_TRUSTED);
    writeBundle(otherCa.get(), bundle);

    // Settled: built once more, then kept while nothing changes.
    vesku::test::FakeClock clock;
    // File times count 100-nanosecond units, 10,000,000 to the second, so this adds 315,360,000
    // seconds, ten years of 365 days. The leading 10ull makes the whole product 64-bit; in int it
    // would overflow.
    clock.SetFileTime(clock.FileTimeNow() + 10ull * 365 * 24 * 3600 * 10'000'000);
    // The counter belongs to the process and other tests raise it as well, so only the difference
    // is checked.
    const uint64_t builds = JUXTrustStoreBuildsForTesting();
    EXPECT_EQ(Verify(store, viaBundle, 0x3, "svc.test"), 0u);
    EXPECT_EQ(Verify(store, viaRoot, 0x3, "svc.test"), 0u);
    EXPECT_EQ(Verify(store, viaBundle, 0x3, "svc.test"), 0u);
    // Three verifications over both paths cost a single build: the first one builds, the other two
    // reuse it.
    EXPECT_EQ(JUXTrustStoreBuildsForTesting(), builds + 1);

    // The fake clock makes changes within the current tick look settled too, so each change here also
    // moves an inode or removes a name.
    const std::string root = CJUXWindowsCertStore::FolderOf(JUX_CERT_LOCATION_CURRENT_USER, "root");
    std::filesystem::remove(root + "/ca.der");
    // Removing the name from the folder has to trigger a rebuild even though the bundle has not
    // changed.
    EXPECT_EQ(Verify(store, viaRoot, 0x3, "svc.test"), JUX_E_CERT_NOT_TRUSTED);
    writeBundle(m_ca.get(), bundle + ".new");
    // Renaming a new file over the bundle gives it another inode, which is the change the store
    // can see under the fake clock.
    std::filesystem::rename(bundle + ".new", bundle);
    EXPECT_EQ(Verify(store, viaRoot, 0x3, "svc.test"), 0u) << "the CA now comes from the bundle";
    // The rename also took the other CA away, so the two paths have swapped their results since
    // the settled phase.
    EXPECT_EQ(Verify(store, viaBundle, 0x3, "svc.test"), JUX_E_CERT_NOT_TRUSTED);
}

// The first group is refused without a log line, the second with one. Separate captures keep the
// two apart.
TEST_F(CertStoreTest, RefusalsBeforeAnyVerification) {
    CJUXWindowsCertStore store = TrustStore();
    const std::vector<BYTE> leaf = PkiDer(m_leaf.get());
    {
        vesku::test::CaptureLog log;
        // Flag 0x2 asks for a name check, so an empty name is refused just as a null one is.
        EXPECT_EQ(Verify(store, {leaf}, 0x3, ""), JUX_E_INVALID_PARAMETER);
        EXPECT_EQ(Verify(store, {leaf}, 0x3, nullptr), JUX_E_INVALID_PARAMETER);
        // 0x2 alone is refused: a name check without chain verification is not offered.
        EXPECT_EQ(Verify(store, {leaf}, 0x2, "svc.test"), JUX_E_INVALID_PARAMETER);
        // 0x103 is 0x3 plus 0x100, a bit inside the revocation mask 0x700.
        EXPECT_EQ(Verify(store, {leaf}, 0x103, "svc.test"), JUX_E_NOT_SUPPORTED);
        EXPECT_TRUE(log.Messages().empty());
    }
    vesku::test::CaptureLog log;
    EXPECT_EQ(Verify(store, {}, 0x1, nullptr), JUX_E_INVALID_PARAMETER);
    std::vector<BYTE> broken = PkiDer(m_inter.get());
    // Half of the DER text: the length in its outer header now runs past the end, so parsing
    // fails.
    broken.resize(broken.size() / 2);
    EXPECT_EQ(Verify(store, {leaf, broken}, 0x1, nullptr), JUX_E_INVALID_PARAMETER);
    std::vector<std::string> messages = log.Messages();
    // One line for the empty chain and two for the broken one: the parse failure, then the leaf
    // that had been read before it.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "Cannot verify empty chain.");
    // Compares the start only, because OpenSSL's own error text follows. The index counts from
    // zero, so 1 is the second certificate.
    EXPECT_EQ(messages[1].rfind("Cannot parse certificate 1. ", 0), 0u) << messages[1];
    EXPECT_THAT(messages[2], HasSubstr("0: CN=svc.test"));
}

// The default mode offers both checks because its trust pair is the user's "root". The next cases
// leave out the root flag and then the location, and each omission alone brings the result to 0.
TEST_F(CertStoreTest, CapabilitiesNeedALocationAndRoot) {
    EXPECT_EQ(CJUXWindowsCertStore(0).GetCapabilities(), 0x3u);
    EXPECT_EQ(CJUXWindowsCertStore(kTrustStore).GetCapabilities(), 0x3u);
    EXPECT_EQ(CJUXWindowsCertStore(JUX_CERT_STORE_CURRENT_USER | JUX_CERT_STORE_MY).GetCapabilities(), 0u);
    EXPECT_EQ(CJUXWindowsCertStore(JUX_CERT_STORE_ROOT).GetCapabilities(), 0u);
    // The base class refuses before it looks at any argument, so nulls are fine here.
    EXPECT_EQ(IJUXCertStore().VerifyChain(nullptr, 1, nullptr, 0, nullptr, nullptr, nullptr), JUX_E_NOT_SUPPORTED);
}

TEST_F(CertStoreTest, FindBySubjectLooksInRootAndCa) {
    WriteFileBytes(CJUXWindowsCertStore::FolderOf(JUX_CERT_LOCATION_CURRENT_USER, "ca") + "/inter.der",
                   PkiDer(m_inter.get()));
    CJUXWindowsCertStore store = TrustStore();
    // Each search gets a fresh buffer, since matches are appended and the result is judged by the
    // buffer's length.
    TJUXByteBuffer found;
    const std::vector<BYTE> caSubject = vesku::test::PkiSubjectDer(m_ca.get());
    ASSERT_TRUE(store.FindBySubject(&found, caSubject.data(), caSubject.size()));
    EXPECT_EQ(std::vector<BYTE>(found.GetData(), found.GetData() + found.GetLength()), PkiDer(m_ca.get()));
    TJUXByteBuffer inter;
    const std::vector<BYTE> interSubject = vesku::test::PkiSubjectDer(m_inter.get());
    ASSERT_TRUE(store.FindBySubject(&inter, interSubject.data(), interSubject.size()));
    EXPECT_EQ(std::vector<BYTE>(inter.GetData(), inter.GetData() + inter.GetLength()), PkiDer(m_inter.get()));
    TJUXByteBuffer none;
    const std::vector<BYTE> leafSubject = vesku::test::PkiSubjectDer(m_leaf.get());
    // The leaf was written to neither folder, so its subject finds nothing.
    EXPECT_FALSE(store.FindBySubject(&none, leafSubject.data(), leafSubject.size()));
}

// Adds what the key operations need: an RSA key and a certificate signed with that same key, so
// the imported pair belongs together. The base SetUp runs first and provides the temporary folder.
class CertStoreKeyTest : public CertStoreTest {
protected:
    void SetUp() override {
        CertStoreTest::SetUp();
        ASSERT_TRUE(vesku::test::LoadTestKey(vesku::test::kTestKey1024Pem, &m_key));
        TJUXByteBuffer der;
        ASSERT_TRUE(m_key.CreateSelfSignedCertificate(134117966450000000ull, nullptr, &der, 137273294450000000ull));
        m_cert.assign(der.GetData(), der.GetData() + der.GetLength());
    }

    // Two keys are compared through their encodings, which covers every number of the private key
    // at once.
    std::vector<BYTE> PrivateDer(const CJUXRSA& key) {
        TJUXByteBuffer der;
        key.EncodePrivateKey(&der);
        return std::vector<BYTE>(der.GetData(), der.GetData() + der.GetLength());
    }

    CJUXRSA m_key;
    std::vector<BYTE> m_cert;
};

TEST_F(CertStoreKeyTest, ImportLookupAndDeleteRoundTripByThumbprint) {
    // With flags 0 the key pair sits in slot 3, so the files are expected in the current user's
    // "MY" folder.
    CJUXWindowsCertStore store(0);
    TJUXByteBuffer id;
    ASSERT_TRUE(store.Import(m_cert.data(), m_cert.size(), &m_key, &id));
    ASSERT_EQ(id.GetLength(), 20);
    const std::string hex = vesku::test::ToHex(id.GetData(), 20);
    // The store names its files in upper case, and on a case-sensitive file system the lower-case
    // text would not find them.
    std::string upper = hex;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::string folder = CJUXWindowsCertStore::FolderOf(JUX_CERT_LOCATION_CURRENT_USER, "MY");
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/" + upper + ".key").c_str(), &st), 0);
    // The mask drops the file-type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::vector<BYTE> sealed = ReadFileBytes(folder + "/" + upper + ".key");
    const std::vector<BYTE> clear = PrivateDer(m_key);
    // Looks for 32 bytes of the clear encoding, offsets 8 to 39, anywhere in the sealed file;
    // std::search returns the end when they do not occur.
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), clear.begin() + 8, clear.begin() + 40), sealed.end())
        << "the key file holds no clear key bytes";

    TJUXByteBuffer cert;
    CJUXRSA key;
    ASSERT_TRUE(store.LookupPrivKey(&cert, &key, id.GetData(), 20));
    EXPECT_EQ(std::vector<BYTE>(cert.GetData(), cert.GetData() + cert.GetLength()), m_cert);
    // The key survives sealing, storing and unsealing without change, just as the certificate's
    // bytes do above.
    EXPECT_EQ(PrivateDer(key), clear);

    EXPECT_TRUE(store.Delete(id.GetData(), 20));
    // The second call finds no .der file and returns false, which shows that the first one really
    // removed it.
    EXPECT_FALSE(store.Delete(id.GetData(), 20));
    TJUXByteBuffer gone;
    EXPECT_FALSE(store.LookupPrivKey(&gone, &key, id.GetData(), 20));
}

// Fails the unsealing in two ways, first through the sealed file and then through the key of the
// protection service, with a good lookup in between.
TEST_F(CertStoreKeyTest, ChangedKeyFileOrAnotherProtectionKeyFailsTheLookup) {
    CJUXWindowsCertStore store(0);
    TJUXByteBuffer id;
    ASSERT_TRUE(store.Import(m_cert.data(), m_cert.size(), &m_key, &id));
    std::string hex = vesku::test::ToHex(id.GetData(), 20);
    std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
    const std::string keyPath =
        CJUXWindowsCertStore::FolderOf(JUX_CERT_LOCATION_CURRENT_USER, "MY") + "/" + hex + ".key";
    const std::vector<BYTE> sealed = ReadFileBytes(keyPath);
    std::vector<BYTE> changed = sealed;
    // Flips a single bit in the middle of the file; the size stays the same.
    changed[changed.size() / 2] ^= 0x01;
    WriteFileBytes(keyPath, changed);
    TJUXByteBuffer cert;
    CJUXRSA key;
    EXPECT_FALSE(store.LookupPrivKey(&cert, &key, id.GetData(), 20));
    // The certificate file was intact and had already been read, but it is handed out only
    // together with a usable key.
    EXPECT_EQ(cert.GetLength(), 0);

    WriteFileBytes(keyPath, sealed);
    // With the original bytes back the lookup works again, so the flipped bit alone caused the
    // failure.
    ASSERT_TRUE(store.LookupPrivKey(&cert, &key, id.GetData(), 20));
    // The protection service keeps its key under the same configuration folder, so the test can
    // change it without touching anything outside the temporary one.
    const std::string protectKey = (m_dir.path() / "quorbel-vesku" / "protect.key").string();
    std::vector<BYTE> other = ReadFileBytes(protectKey);
    ASSERT_EQ(other.size(), 32u);
    other[0] ^= 0xFF;
    WriteFileBytes(protectKey, other);
    ::chmod(protectKey.c_str(), 0600);
    TJUXByteBuffer again;
    // The sealed file is the good one this time; only the protection key differs. The failure also
    // shows that a changed key file takes effect within the running process.
    EXPECT_FALSE(store.LookupPrivKey(&again, &key, id.GetData(), 20));
}

TEST_F(CertStoreKeyTest, IdSizeAndAmbiguousTargetsAreRefused) {
    vesku::test::CaptureLog log;
    CJUXWindowsCertStore store(0);
    // 16 bytes in place of the 20 of a SHA-1 thumbprint.
    BYTE shortId[16] = {};
    TJUXByteBuffer cert;
    CJUXRSA key;
    EXPECT_FALSE(store.LookupPrivKey(&cert, &key, shortId, sizeof shortId));
    EXPECT_FALSE(store.Delete(shortId, sizeof shortId));
    // Two locations fill slots 0 and 1, so Import cannot tell which folder should get the key.
    CJUXWindowsCertStore two(JUX_CERT_STORE_CURRENT_USER | JUX_CERT_STORE_LOCAL_MACHINE | JUX_CERT_STORE_MY);
    TJUXByteBuffer id;
    EXPECT_FALSE(two.Import(m_cert.data(), m_cert.size(), &m_key, &id));
    // ElementsAre wants exactly these lines in this order, so it also shows that each refusal logs
    // once and goes no further.
    EXPECT_THAT(log.Messages(),
                ::testing::ElementsAre("Unknown ID size in LookupPrivKey.", "Unknown ID size in Delete.",
                                       "Store/location for private key is ambiguous."));
}

TEST_F(CertStoreKeyTest, PrivateKeyBlobRoundTripsAndRefusesBrokenBlobs) {
    TJUXByteBuffer blob;
    ASSERT_TRUE(JUXRsaToPrivateKeyBlob(&m_key, &blob));
    // For a 1024-bit key: 20 bytes of header, 128 each for the modulus and the private exponent,
    // and 64 each for two primes, two reduced exponents and the coefficient, 596 bytes together.
    ASSERT_EQ(blob.GetLength(), 20 + 2 * 128 + 5 * 64);
    // The fields are little-endian. After the type and version come the algorithm number, the
    // letters "RSA2", the bit length 0x00000400 = 1024 and the public exponent 0x00010001 = 65537.
    EXPECT_EQ(vesku::test::ToHex(blob.GetData(), 20),
              "07020000"
              "00a40000"
              "52534132"
              "00040000"
              "01000100");
    CJUXRSA back;
    ASSERT_TRUE(JUXPrivateKeyBlobToRsa(blob.GetData(), static_cast<size_t>(blob.GetLength()), &back));
    EXPECT_EQ(PrivateDer(back), PrivateDer(m_key));

    std::vector<BYTE> bytes(blob.GetData(), blob.GetData() + blob.GetLength());
    // Each case overwrites the byte at `at` with `value` and passes on the first `length` bytes.
    // The cases "short" and "header only" put back the 7 that is already there, so only their
    // length is wrong. The last case hits the first prime, which starts after 20 header and 128
    // modulus bytes; its lengths and header are right, so the refusal has to come from the numbers
    // themselves.
    struct Case {
        const char* name;
        size_t at;
        BYTE value;
        size_t length;
    } cases[] = {
        {"type", 0, 6, bytes.size()},       {"magic", 8, 'X', bytes.size()},
        {"zero bits", 13, 0, bytes.size()}, {"short", 0, 7, bytes.size() - 1},
        {"header only", 0, 7, 20},          {"changed prime", 20 + 128 + 5, 0x55, bytes.size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> broken = bytes;
        broken[c.at] = c.value;
        // The bit length takes four bytes, 12 to 15, and all are cleared so the field is zero
        // whatever the key size.
        if (std::string(c.name) == "zero bits") broken[12] = broken[13] = broken[14] = broken[15] = 0;
        CJUXRSA key;
        EXPECT_FALSE(JUXPrivateKeyBlobToRsa(broken.data(), c.length, &key));
        // A refused blob must leave no half-filled key behind.
        EXPECT_EQ(key.Get(), nullptr);
    }
    // Default-constructed and given no key, so there is nothing to convert and the call has to
    // return false.
    CJUXRSA publicOnly;
    TJUXByteBuffer none;
    EXPECT_FALSE(JUXRsaToPrivateKeyBlob(&publicOnly, &none));
}

}  // namespace
