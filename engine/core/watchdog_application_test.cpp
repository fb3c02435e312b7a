// The watchdog over the real application: a share whose folder is gone is left by the application.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/core/application_test_fixture.h"
#include "engine/core/watchdog.h"
#include "engine/framework/thread_test_helpers.h"

namespace {

// Runs the watchdog with the real application behind it, where the target holds references to both
// the application and its share collection. The application is made by the test body, so its
// pointer is still null if an assertion fails earlier.
class WatchDogApplicationTest : public ApplicationTest {
protected:
    // The application stops first, while the watchdog that services_ points to still exists. The
    // target goes before the watchdog, which keeps only a raw pointer to it.
    ~WatchDogApplicationTest() override {
        if (app_ != nullptr) app_->Stop();
        target.reset();
        dog.reset();
    }
    std::unique_ptr<WatchDog> dog;
    std::unique_ptr<FSApplicationWatchDogTarget> target;
};

TEST_F(WatchDogApplicationTest, ShareWhoseFolderIsGoneIsLeftByTheApplication) {
    const std::filesystem::path dataFolder = dir_.path() / "data" / "quorbel-vesku";
    const std::filesystem::path folder = dir_.path() / "work";
    std::filesystem::create_directories(dataFolder);
    std::filesystem::create_directory(folder);
    {
        // The share is written through a separate database object, closed again before the
        // application is made, so the application finds it as one joined in an earlier run.
        DatabaseSerialization before(TJUXStringW::FromUtf8((dataFolder / "vesku.db").string().c_str()));
        ASSERT_TRUE(before.open());
        CFSShareCollection shares(before, hub_);
        ShareInfo share;
        share.ShareId = 21;
        share.Name = TJUXStringW(u"work");
        share.FolderName = TJUXStringW::FromUtf8(folder.string().c_str());
        share.State = kShareUpToDate;
        share.LocalClientId = 5;
        const BYTE key[3] = {1, 2, 3};
        share.setEncCDK(key, 3);
        shares.InsertShare(share);
        before.close();
    }
    dog = std::make_unique<WatchDog>(hub_, main_);
    services_.realWatchDog = dog.get();
    Register();
    CFSApplication& app = Make();
    target = std::make_unique<FSApplicationWatchDogTarget>(app, *shares_);
    // The target needs the application, which Make creates, so it can only be set here; it must be
    // in place before Start lets a check run.
    dog->setTarget(target.get());
    ASSERT_EQ(app.Start(&notifier_), ER_Success);
    trace_.WaitFor("EngineStartupFinished(true)");
    vesku::test::Drain(*dog->thread());  // the first check saw the folder
    EXPECT_TRUE(shares_->IsShareJoined(21));

    std::filesystem::remove(folder);
    // Posting with true waits for the check to end, so the registry can be asked on the next line.
    dog->thread()->post(MakeCallback([this] { dog->CheckShares(); }), true);
    EXPECT_FALSE(shares_->IsShareJoined(21));
    EXPECT_TRUE(shares_->ShareExists(21)) << "left here, not removed";
}

}  // namespace
