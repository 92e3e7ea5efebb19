#include "Orvane/host/LoginItemSetting.hpp"

#include "Platform/system/Log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane {
namespace {

using platform::LoginItemStatus;

// A login-item service whose answers the test scripts.
class ScriptedLoginItems final : public platform::LoginItemService {
public:
    LoginItemStatus status() const override { return current; }
    void registerItem() override {
        if (refusal) {
            throw platform::LoginItemError(*refusal);
        }
        current = afterRegistration;
    }
    void unregisterItem() override {
        if (refusal) {
            throw platform::LoginItemError(*refusal);
        }
        current = LoginItemStatus::notRegistered;
    }

    LoginItemStatus current = LoginItemStatus::notRegistered;
    LoginItemStatus afterRegistration = LoginItemStatus::enabled;
    std::optional<std::string> refusal;
};

TEST(LoginItemSetting, MapsEveryStatus) {
    ScriptedLoginItems service;
    LoginItemSetting setting(service);
    EXPECT_EQ(setting.state(), LoginItemState::off) << "off until the first refresh";
    const std::pair<LoginItemStatus, LoginItemState> table[] = {
        {LoginItemStatus::enabled, LoginItemState::on},
        {LoginItemStatus::requiresApproval, LoginItemState::needsApproval},
        {LoginItemStatus::notRegistered, LoginItemState::off},
        {LoginItemStatus::notFound, LoginItemState::off},
        {LoginItemStatus::namesAnotherProgram, LoginItemState::off},
    };
    for (auto [status, state] : table) {
        service.current = status;
        setting.refresh();
        EXPECT_EQ(setting.state(), state);
    }
}

TEST(LoginItemSetting, StateFollowsTheSystemAndChangesAreAnnouncedOnce) {
    ScriptedLoginItems service;
    service.afterRegistration = LoginItemStatus::requiresApproval;
    LoginItemSetting setting(service);
    int changes = 0;
    setting.onChange = [&] { ++changes; };
    setting.refresh();
    EXPECT_EQ(changes, 0) << "off was already off";
    setting.setEnabled(true);
    EXPECT_EQ(setting.state(), LoginItemState::needsApproval);
    EXPECT_EQ(changes, 1);
    setting.refresh();
    EXPECT_EQ(changes, 1);
    setting.setEnabled(false);
    EXPECT_EQ(setting.state(), LoginItemState::off);
}

TEST(LoginItemSetting, ARefusedRegistrationShowsItsDescription) {
    platform::LogCapture logs;
    ScriptedLoginItems service;
    service.current = LoginItemStatus::enabled;
    service.refusal = "cannot create /home/u/.config/autostart: Permission denied";
    LoginItemSetting setting(service);
    setting.setEnabled(false);
    EXPECT_EQ(setting.errorMessage(), service.refusal);
    EXPECT_EQ(setting.state(), LoginItemState::on) << "the system still has it";
    ASSERT_EQ(logs.entries().size(), 1u);
    EXPECT_EQ(logs.entries()[0].level, platform::LogLevel::error);
    EXPECT_EQ(logs.entries()[0].message,
              "login item unregister failed: cannot create /home/u/.config/autostart: "
              "Permission denied");

    service.refusal.reset();
    setting.setEnabled(true);
    EXPECT_FALSE(setting.errorMessage()) << "cleared by the next change";
}

} // namespace
} // namespace orvane
