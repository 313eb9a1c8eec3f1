// corvane-test: sanitize
#include <gtest/gtest.h>

#include <memory>

#include "connlogs/log_window_link.h"

namespace {

// CNoWindow makes both posts no-ops, so the test exercises only how the link holds and releases a
// window.
class CNoWindow : public ILogWindow {
public:
    void PostWatchClient(ELogWindowNode, const plib::TString&, const plib::TString&, std::weak_ptr<Ftp::IClient>) override {}
    void PostRewatchClient(std::weak_ptr<Ftp::IClient>) override {}
};

TEST(LogWindowLink, EmptyBeforeTheWindowExistsAndAfterItIsGone)
{
    EXPECT_FALSE(GetLogWindow());
    auto window = std::make_shared<CNoWindow>();
    SetLogWindow(window);
    EXPECT_EQ(GetLogWindow(), window);
    window.reset();   // the link does not keep the window alive
    EXPECT_FALSE(GetLogWindow());

    auto second = std::make_shared<CNoWindow>();
    SetLogWindow(second);
    // An empty pointer clears the link while `second` still lives, so this null comes from the
    // reset and not from expiry.
    SetLogWindow({});
    EXPECT_FALSE(GetLogWindow());
}

} // namespace
