#include "KestruneCore/Services/USB/Observable.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

using KestruneCore::Observable;

// An observer that cancels another one while a change is being told: the cancelled one hears
// nothing more, whichever side of it the cancelling one sits, and a new subscriber made
// meanwhile hears the value once, at subscription.
TEST(Observable, CancelledDuringNotificationIsNotTold) {
    for (const bool cancellerFirst : {true, false}) {
        Observable<int> value(0);
        std::vector<int> heard;
        std::vector<int> lateHeard;
        Observable<int>::Subscription victim;
        std::optional<Observable<int>::Subscription> late;
        auto canceller = [&](int v) {
            if (v == 1) {
                victim.cancel();
                late = value.subscribe([&](int w) { lateHeard.push_back(w); });
            }
        };
        Observable<int>::Subscription first;
        if (cancellerFirst) {
            first = value.subscribe(canceller);
            victim = value.subscribe([&](int v) { heard.push_back(v); });
        } else {
            victim = value.subscribe([&](int v) { heard.push_back(v); });
            first = value.subscribe(canceller);
        }
        value.set(1);
        value.set(2);
        EXPECT_EQ(heard, (cancellerFirst ? std::vector<int>{0} : std::vector<int>{0, 1})) << cancellerFirst;
        EXPECT_EQ(lateHeard, (std::vector<int>{1, 2})) << cancellerFirst;
    }
}

// A dropped subscription ends the notifications, and dropping it after the value is gone is safe.
TEST(Observable, DroppedSubscriptionStopsAndOutlivesTheValue) {
    std::vector<int> heard;
    Observable<int>::Subscription kept;
    {
        Observable<int> value(5);
        {
            auto s = value.subscribe([&](int v) { heard.push_back(v); });
            value.set(6);
        }
        value.set(7);
        kept = value.subscribe([&](int v) { heard.push_back(v * 10); });
    }
    kept.cancel();
    EXPECT_EQ(heard, (std::vector<int>{5, 6, 70}));
}
