// Stack access: one-shot timers and the lock order.
#include "bt_drivers/bluetopia/bluetopia_bsc.h"
#include "driver_fixture.h"

namespace bluetopia_test {
namespace {

class BscTest : public DriverTest {
protected:
    // The configuration and the error module must exist first: BluetopiaBsc_init takes both.
    void SetUp() override
    {
        DriverTest::SetUp();
        cfg_ = BluetopiaCfg_parse(R"({"driverCfg":{"usbCfg":{}}})", LogCb);
        ASSERT_NE(cfg_, nullptr);
        ASSERT_EQ(BluetopiaError_init(&err_, nullptr, nullptr, LogCb), 0);
        ASSERT_EQ(BluetopiaBsc_init(&bsc_, cfg_, LogCb, err_), 0);
    }
    // Teardown undoes SetUp in reverse order, stopping the module before it is deinitialised.
    void TearDown() override
    {
        EXPECT_EQ(BluetopiaBsc_stop(bsc_), 0);
        EXPECT_EQ(BluetopiaBsc_deinit(bsc_), 0);
        BluetopiaError_deinit(err_);
        BluetopiaCfg_destroy(cfg_);
        DriverTest::TearDown();
    }

    BluetopiaCfg* cfg_ = nullptr;
    BluetopiaError* err_ = nullptr;
    BluetopiaBsc* bsc_ = nullptr;
};

// current is the timer the next callback must come from; times is how many firings the chain
// makes.
struct Repeater {
    BluetopiaBsc* bsc;
    BluetopiaBsc_timer_t* current;
    int fired = 0;
    int times;
};

// Timers fire once; the chain repeats only because each callback starts the next 100 ms timer
// until fired reaches times, then clears current.
void Repeat(BluetopiaBsc_timer_t* timer, void* ctx)
{
    auto* r = static_cast<Repeater*>(ctx);
    EXPECT_EQ(timer, r->current);
    ++r->fired;
    r->current = r->fired < r->times ? BluetopiaBsc_start_timer(r->bsc, 100, Repeat, r) : nullptr;
}

TEST_F(BscTest, RepeatingUserStartsNextTimerFromItsCallback)
{
    Repeater r{bsc_, nullptr, 0, 3};
    // A 0 ms timer is refused with a null handle.
    EXPECT_EQ(BluetopiaBsc_start_timer(bsc_, 0, Repeat, &r), nullptr);
    r.current = BluetopiaBsc_start_timer(bsc_, 100, Repeat, &r);
    ASSERT_NE(r.current, nullptr);
    // 99 ms is short of the 100 ms timeout and 1 more fires it; after 1000 ms more the chain has
    // stopped at three and the stack holds no timer.
    sim().Advance(99);
    EXPECT_EQ(r.fired, 0);
    sim().Advance(1);
    EXPECT_EQ(r.fired, 1);
    sim().Advance(1000);
    EXPECT_EQ(r.fired, 3);
    EXPECT_EQ(sim().Stacks().back().timers, 0u);
}

TEST_F(BscTest, StoppedTimerNeverFires)
{
    Repeater r{bsc_, nullptr, 0, 1};
    r.current = BluetopiaBsc_start_timer(bsc_, 100, Repeat, &r);
    ASSERT_NE(r.current, nullptr);
    EXPECT_EQ(BluetopiaBsc_stop_timer(bsc_, r.current), 0);
    sim().Advance(1000);
    EXPECT_EQ(r.fired, 0);
    // Stopping a null timer gives 1.
    EXPECT_EQ(BluetopiaBsc_stop_timer(bsc_, nullptr), 1);
}

TEST_F(BscTest, StoppedModuleRefusesTheLockAndTimers)
{
    Repeater r{bsc_, nullptr, 0, 1};
    r.current = BluetopiaBsc_start_timer(bsc_, 100, Repeat, &r);
    ASSERT_EQ(BluetopiaBsc_stop(bsc_), 0);
    // Stopping freed the pending timer and closed the stack.
    EXPECT_FALSE(sim().Stacks().back().open);
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    // Once stopped, the lock gives 2, no timer is started and the stack id is 0, each logging the
    // bad state.
    EXPECT_EQ(BluetopiaBsc_mutex_lock(bsc_, &m), 2);
    EXPECT_EQ(BluetopiaBsc_start_timer(bsc_, 100, Repeat, &r), nullptr);
    EXPECT_EQ(BluetopiaBsc_stack_id(bsc_), 0u);
    EXPECT_TRUE(cap().Has("] Failed due bad state"));
    // Resuming opens a new stack, so the simulation lists two, and the lock works again.
    ASSERT_EQ(BluetopiaBsc_resume(bsc_, cfg_), 0);
    EXPECT_EQ(BluetopiaBsc_mutex_lock(bsc_, &m), 0);
    EXPECT_EQ(BluetopiaBsc_mutex_unlock(bsc_, &m), 0);
    EXPECT_EQ(sim().Stacks().size(), 2u);
}

} // namespace
} // namespace bluetopia_test
