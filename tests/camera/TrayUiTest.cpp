// The tray front: hint, the two-image animation while off the air, the steady
// icon when on, and the menu.
#include <gtest/gtest.h>

#include <QAction>

#include "TrayUi.h"
#include "WaitFor.h"

namespace orv::camera {
namespace {

TEST(TrayUiTest, AnimatesWhileOffTheAirAndStandsStillWhenOn)
{
    TrayUi tray;
    tray.ShowCameraState(false);
    EXPECT_TRUE(tray.animating());
    const int first = tray.frame();
    ASSERT_TRUE(test::WaitFor([&] { return tray.frame() != first; }, 3000));
    ASSERT_TRUE(test::WaitFor([&] { return tray.frame() == first; }, 3000));
    tray.ShowCameraState(true);
    EXPECT_FALSE(tray.animating());
    tray.ShowCameraState(false); // lost: animated again
    EXPECT_TRUE(tray.animating());
}

TEST(TrayUiTest, HintAndMenu)
{
    TrayUi tray;
    tray.SetHint(kHintOn);
    EXPECT_EQ(tray.tray().toolTip(), kHintOn);

    int started = 0;
    int exited = 0;
    tray.setActions([&] { ++started; }, [&] { ++exited; });
    const QList<QAction*> items = tray.menu().actions();
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0]->text(), "&Start Tribes in camera mode ...");
    EXPECT_TRUE(items[1]->isSeparator());
    EXPECT_EQ(items[2]->text(), "&Exit");
    items[0]->trigger();
    items[2]->trigger();
    EXPECT_EQ(started, 1);
    EXPECT_EQ(exited, 1);
}

} // namespace
} // namespace orv::camera
